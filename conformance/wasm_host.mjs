#!/usr/bin/env node
// The conformance host for the WebAssembly module under Node: loads the module
// through the JavaScript package, replays the corpus (replay.mjs) and prints
// the same summary or dump as conformance_host.
//
//   node conformance/wasm_host.mjs MODULE CORPUS [--dump|--dump-raw]
import { readFileSync } from 'node:fs';
import { load } from '../js/index.js';
import { replay, report } from './replay.mjs';

const [modulePath, corpusPath, option] = process.argv.slice(2);
const dump = { '--dump': 'canonical', '--dump-raw': 'raw' }[option];
if (!modulePath || !corpusPath || (option && !dump) || process.argv.length > 5) {
  console.error('usage: wasm_host.mjs MODULE CORPUS [--dump|--dump-raw]');
  process.exit(2);
}
try {
  const zrv = await load(modulePath);
  const result = replay(zrv.exports, new Uint8Array(readFileSync(corpusPath)), { dump });
  process.stdout.write(dump ? result.lines.join('\n') + '\n' : report(result));
} catch (e) {
  console.error(`wasm_host: ${e.message}`);
  process.exit(2);
}
