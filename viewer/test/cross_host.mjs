#!/usr/bin/env node
// The cross-host case (tests/cross_host/cross_host.cpp) through the JavaScript
// package under Node: it must give the C++ bytes (DIR/cpp.bin) exactly. The
// page does the same in headless Chromium within the viewer's check
// (viewer_check.mjs with ZRV_CROSS_HOST=DIR), which has a browser running.
//
//   node viewer/test/cross_host.mjs DIR     (after zrv_cross_host make DIR and play DIR)
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { load } from '../../js/index.js';
import { difference, playCase } from './cross_host_case.mjs';

const [dir] = process.argv.slice(2);
if (!dir) {
  console.error('usage: cross_host.mjs DIR');
  process.exit(2);
}
const file = (name) => new Uint8Array(readFileSync(join(dir, name)));
const cpp = file('cpp.bin');
const fault = difference(playCase(await load(), file('capture.bin'), [file('rig1.zrv'), file('rig2.zrv')]), cpp);
if (fault) {
  console.error(`cross host FAILED: Node: ${fault}`);
  process.exit(1);
}
console.log(`   Node: ${cpp.length} bytes equal to the C++ bytes`);
