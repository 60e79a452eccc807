#!/usr/bin/env node
// The cross-host case (tests/cross_host/cross_host.cpp) through the JavaScript
// package, under Node and in the page in headless Chromium: both must give
// the C++ bytes (DIR/cpp.bin) exactly.
//
//   node viewer/test/cross_host.mjs DIR     (after zrv_cross_host make DIR and play DIR)
//
// ZRV_CHROMIUM names the browser (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { load } from '../../js/index.js';
import { serve } from '../serve.mjs';
import { playCase } from './cross_host_case.mjs';

const [dir] = process.argv.slice(2);
if (!dir) {
  console.error('usage: cross_host.mjs DIR');
  process.exit(2);
}
const file = (name) => new Uint8Array(readFileSync(join(dir, name)));
const capture = file('capture.bin'), rigs = [file('rig1.zrv'), file('rig2.zrv')], cpp = file('cpp.bin');

// The first byte where `got` differs from the C++ bytes, or -1.
function firstDifference(got) {
  if (got.length !== cpp.length) return Math.min(got.length, cpp.length);
  for (let i = 0; i < cpp.length; ++i) if (got[i] !== cpp[i]) return i;
  return -1;
}
function judge(host, got) {
  const at = firstDifference(got);
  if (at >= 0) {
    const text = new TextDecoder().decode(got.subarray(0, 200));
    console.error(`cross host FAILED: ${host}: ${text.startsWith('error: ') ? text : `first difference at byte ${at} of ${cpp.length}`}`);
    process.exitCode = 1;
    return;
  }
  console.log(`   ${host}: ${cpp.length} bytes equal to the C++ bytes`);
}

judge('Node', playCase(await load(), capture, rigs));

// The page: the same module as a browser loads it.
const scratch = mkdtempSync(join(tmpdir(), 'zoravel-cross-host-'));
let browser = null, timer = null;
const posted = new Promise((resolve) => {
  timer = setTimeout(() => resolve(new TextEncoder().encode('error: no report from the page within 60 s')), 60000);
  globalThis.report = resolve;
});
const server = await serve({
  port: 0,
  files: { '/test/capture.bin': join(dir, 'capture.bin'), '/test/rig1.zrv': join(dir, 'rig1.zrv'),
    '/test/rig2.zrv': join(dir, 'rig2.zrv') },
  onPost: (_, body) => globalThis.report(new Uint8Array(body)),
});
browser = spawn(process.env.ZRV_CHROMIUM || '/usr/bin/chromium', [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-extensions', `--user-data-dir=${join(scratch, 'profile')}`,
  `http://127.0.0.1:${server.address().port}/viewer/test/cross_host.html`,
], { stdio: 'ignore', detached: true });
browser.on('error', (e) => globalThis.report(new TextEncoder().encode(`error: cannot start the browser: ${e.message}`)));
judge('the page (headless Chromium)', await posted);
clearTimeout(timer);
try { process.kill(-browser.pid, 'SIGKILL'); } catch { browser.kill('SIGKILL'); }
server.close();
rmSync(scratch, { recursive: true, force: true });
