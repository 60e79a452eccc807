#!/usr/bin/env node
// The viewer in headless Chromium, end to end:
//   1. loads RIG and MOTION from the local server, at frame FRAME, paused; the
//      page's skinned vertices must be bit-identical to the native library's
//      (LIBRARY, called through Python's ctypes) for the same frame, and the
//      drawn character's pixels must lie in, and fill, the box its vertices
//      project to;
//      the motion's frame rate is a capture's float (1 / 0.008333 s) and must
//      read 120 on the page;
//   2. loads a rig blob that fails validation and a truncated motion file:
//      both refusals must be on the page;
//   3. loads a model as the rig and a rig blob as the motion: the page must
//      say what each file is, and that zrv import makes a rig;
//   4. loads a rig blob that fails validation and a good motion: the rig's
//      refusal must stay on the page under the motion's line.
//   5. with ZRV_CROSS_HOST=DIR, then opens cross_host.html in the same browser:
//      the cross-host case played in the page must give DIR/cpp.bin exactly.
//
//   node viewer/test/viewer_check.mjs RIG MOTION FRAME LIBRARY [SCREENSHOT.png]
//
// ZRV_CHROMIUM names the browser (default /usr/bin/chromium).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { serve } from '../serve.mjs';
import { difference } from './cross_host_case.mjs';

const [rigPath, motionPath, frameText, library, screenshot] = process.argv.slice(2);
if (!library) {
  console.error('usage: viewer_check.mjs RIG MOTION FRAME LIBRARY [SCREENSHOT.png]');
  process.exit(2);
}
const frame = Number(frameText);
const chromium = process.env.ZRV_CHROMIUM || '/usr/bin/chromium';
const scratch = mkdtempSync(join(tmpdir(), 'zoravel-viewer-'));
const fail = (why) => { console.error(`viewer check FAILED: ${why}`); cleanup(); process.exit(1); };

// Bad inputs: a rig whose first weight is 0.5 (status 11) and a motion cut short.
const rig = readFileSync(rigPath);
const badRig = Buffer.from(rig);
badRig.writeFloatLE(0.5, badRig.readUInt32LE(36) + 4);
writeFileSync(join(scratch, 'bad_rig.bin'), badRig);
writeFileSync(join(scratch, 'cut.zrvm'), readFileSync(motionPath).subarray(0, 1000));
// The same walk at the frame rate a 120-per-second capture's header holds.
const capture = Buffer.from(readFileSync(motionPath));
capture.writeFloatLE(1 / 0.0083333, 12);
writeFileSync(join(scratch, 'capture_rate.zrvm'), capture);
const model = fileURLToPath(new URL('../../tests/data/minetest/character.glb', import.meta.url));
// The cross-host case's files, when asked for, and the bytes its page posts.
const crossHost = process.env.ZRV_CROSS_HOST;
const crossFiles = crossHost ? Object.fromEntries(['capture.bin', 'rig1.zrv', 'rig2.zrv']
  .map((name) => [`/test/${name}`, join(crossHost, name)])) : {};
let crossPosted;
const crossBytes = new Promise((resolve) => { crossPosted = resolve; });

// Reports arrive in order: the good page's, then the bad page's.
const reports = [], waiting = [];
const server = await serve({
  port: 0,
  files: { '/test/rig.bin': rigPath, '/test/motion.zrvm': join(scratch, 'capture_rate.zrvm'),
    '/test/bad_rig.bin': join(scratch, 'bad_rig.bin'), '/test/cut.zrvm': join(scratch, 'cut.zrvm'),
    '/test/model.glb': model, ...crossFiles },
  onPost: (path, body) => {
    if (path === '/cross-host') return crossPosted(new Uint8Array(body));
    const report = JSON.parse(body.toString('utf8'));
    if (waiting.length) waiting.shift()(report);
    else reports.push(report);
  },
});
const nextReport = () => new Promise((resolve, reject) => {
  if (reports.length) return resolve(reports.shift());
  const timer = setTimeout(() => reject(new Error('no report from the page within 60 s')), 60000);
  waiting.push((r) => { clearTimeout(timer); resolve(r); });
});
let browser = null;
function cleanup() {
  if (browser && browser.exitCode === null) {
    try { process.kill(-browser.pid, 'SIGKILL'); } catch { browser.kill('SIGKILL'); }
  }
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}

// Starts a fresh headless Chromium on the viewer with the first query; each
// page reports to /report, then opens the next (the URL of each carries the rest).
function open(...queries) {
  const profile = mkdtempSync(join(scratch, 'profile-'));
  const viewer = `http://127.0.0.1:${server.address().port}/viewer/`;
  const last = crossHost ? `${viewer}test/cross_host.html` : '';
  const url = queries.reduceRight((then, query) =>
    `${viewer}?${query}&report=/report` + (then ? `&then=${encodeURIComponent(then)}` : ''), last);
  browser = spawn(chromium, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-extensions', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    '--window-size=800,600', `--user-data-dir=${profile}`, url,
  ], { stdio: 'ignore', detached: true });
  browser.on('error', (e) => fail(`cannot start ${chromium}: ${e.message}`));
}

// A PNG from the page (8-bit RGB or RGBA, not interlaced) as RGBA rows.
function decodePng(bytes) {
  let at = 8, width = 0, height = 0, channels = 4;
  const idat = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at), type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0), height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('unexpected PNG format');
      channels = body[9] === 6 ? 4 : body[9] === 2 ? 3 : 0;
      if (!channels) throw new Error('unexpected PNG colour type');
    }
    if (type === 'IDAT') idat.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat)), stride = width * channels;
  const out = Buffer.alloc(width * height * 4), prev = Buffer.alloc(stride), row = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; ++x) {
      const v = raw[y * (stride + 1) + 1 + x], a = x >= channels ? row[x - channels] : 0, b = prev[x];
      const c = x >= channels ? prev[x - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      row[x] = (v + pred) & 255;
    }
    for (let x = 0; x < width; ++x)
      for (let k = 0; k < 4; ++k) out[4 * (y * width + x) + k] = k < channels ? row[channels * x + k] : 255;
    row.copy(prev);
  }
  return { width, height, rgba: out };
}

// The native library's skinned vertices for the same frame.
function nativeVerts() {
  const script = `
import ctypes, struct, sys
lib = ctypes.CDLL(sys.argv[1])
blob = open(sys.argv[2], 'rb').read()
motion = open(sys.argv[3], 'rb').read()
f = int(sys.argv[4])
pose = (ctypes.c_float * 216).from_buffer_copy(motion[24 + 864 * f: 24 + 864 * (f + 1)])
bones_n, verts_n = struct.unpack_from('<I', blob, 12)[0] * 12, struct.unpack_from('<I', blob, 16)[0] * 6
bones, verts = (ctypes.c_float * bones_n)(), (ctypes.c_float * verts_n)()
st = lib.zrv_evaluate(blob, len(blob), pose, 0, bones, bones_n, verts, verts_n)
if st: sys.exit('zrv_evaluate returned %d' % st)
sys.stdout.buffer.write(bytes(verts))
`;
  return execFileSync('python3', ['-c', script, library, rigPath, motionPath, String(frame)]);
}

try {
  const t0 = Date.now();
  open(`rig=/test/rig.bin&motion=/test/motion.zrvm&frame=${frame}&paused=1`,
    'rig=/test/bad_rig.bin&motion=/test/cut.zrvm&paused=1', 'rig=/test/model.glb&motion=/test/rig.bin&paused=1',
    'rig=/test/bad_rig.bin&motion=/test/motion.zrvm&paused=1');
  const good = await nextReport();
  console.log(`   first report after ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  if (good.refused || !good.verts) fail(`the page refused the files: ${good.status}`);
  if (good.frame !== frame) fail(`the page shows frame ${good.frame}, not ${frame}`);
  if (!/: 43 frames at 120 per second$/.test(good.status)) fail(`the motion's line on the page: ${good.status}`);
  const page_verts = Buffer.from(good.verts, 'base64'), native = nativeVerts();
  if (page_verts.length !== native.length || !page_verts.equals(native)) {
    let first = 0;
    while (first < native.length && page_verts[first] === native[first]) ++first;
    fail(`skinned vertices differ from the native library's (${page_verts.length} vs ${native.length} bytes, first at byte ${first})`);
  }
  // Drawn character pixels: strongly coloured (the parts' colours; background,
  // grid and web line are grey or white) must lie in the projected box and
  // cover a good share of it (a thin figure fills a tenth or more of its box).
  const png = Buffer.from(good.png.split(',')[1], 'base64');
  const { width, height, rgba } = decodePng(png);
  const [x0, y0, x1, y1] = good.box;
  let inside = 0, outside = 0;
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) {
      const r = rgba[4 * (y * width + x)], g = rgba[4 * (y * width + x) + 1], b = rgba[4 * (y * width + x) + 2];
      if (Math.max(r, g, b) - Math.min(r, g, b) < 60) continue;
      if (x >= x0 - 3 && x <= x1 + 3 && y >= y0 - 3 && y <= y1 + 3) ++inside;
      else ++outside;
    }
  const area = Math.max(1, (x1 - x0) * (y1 - y0));
  if (!(x1 > x0 + 20 && y1 > y0 + 50)) fail(`the character projects to a tiny box ${good.box}`);
  if (outside > 0.02 * inside) fail(`${outside} coloured pixels outside the character's box (${inside} inside)`);
  if (screenshot) writeFileSync(screenshot, png);
  if (inside < 0.08 * area) fail(`only ${inside} coloured pixels in the character's box of ${Math.round(area)}`);
  if (screenshot) writeFileSync(screenshot, png);
  console.log(`   frame ${frame}: ${native.length / 24} vertices bit-identical to the native library; ` +
    `${inside} character pixels in a ${Math.round(x1 - x0)} x ${Math.round(y1 - y0)} box, ${outside} outside (${width} x ${height})`);

  const bad = await nextReport();
  if (!bad.refused) fail(`bad files were not refused on the page: ${bad.status}`);
  if (!/rig \/test\/bad_rig\.bin refused: status 11 ZRV_ERR_WEIGHT_SUM/.test(bad.status)) fail(`rig refusal: ${bad.status}`);
  if (!/motion \/test\/cut\.zrvm refused: not a usable motion file: .*\(truncated\)/.test(bad.status))
    fail(`motion refusal: ${bad.status}`);
  console.log(`   refused on the page: ${bad.status.replace(/\n/g, ' | ')}`);
  const wrong = await nextReport();
  if (!wrong.status.includes('rig /test/model.glb refused: status 1 ZRV_ERR_HEADER: this is a model (binary glTF); make a rig with zrv import')
    || !wrong.status.includes('motion /test/rig.bin refused: this is a rig blob, not a motion file'))
    fail(`files of the wrong kind: ${wrong.status}`);
  console.log(`   named on the page: ${wrong.status.replace(/\n/g, ' | ')}`);
  const kept = await nextReport();
  if (!kept.refused || !/^rig \/test\/bad_rig\.bin refused: status 11 ZRV_ERR_WEIGHT_SUM.*\nmotion \/test\/motion\.zrvm: 43 frames/.test(kept.status))
    fail(`a refused rig with a good motion: ${kept.status}`);
  console.log(`   kept on the page: ${kept.status.replace(/\n/g, ' | ')}`);
  if (crossHost) {
    const cpp = new Uint8Array(readFileSync(join(crossHost, 'cpp.bin')));
    const timeout = new Promise((resolve) => setTimeout(() => resolve(new TextEncoder().encode('error: no bytes from the page within 60 s')), 60000).unref());
    const fault = difference(await Promise.race([crossBytes, timeout]), cpp);
    if (fault) fail(`the cross-host case in the page: ${fault}`);
    console.log(`   the cross-host case in the page: ${cpp.length} bytes equal to the C++ bytes`);
  }
  console.log(`   viewer ok (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  cleanup();
  setTimeout(() => process.exit(0), 100);
} catch (e) {
  fail(e.message);
}
