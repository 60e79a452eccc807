// Hostile blobs through the module: every blob sits flush against the end of
// the linear memory, so a read one byte past `length` traps (the WebAssembly
// counterpart of the native tests' guard pages). Mutations of a valid rig
// made here, and the fuzz seeds when ZRV_FUZZ_SEEDS names the folder
// make_seeds wrote (scripts/test.d/15-wasm.sh does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { load } from '../index.js';
import { rigBlob, sourcePose } from '../fixtures/rig_blob.mjs';

const zrv = await load();
const e = zrv.exports;

// Copies `bytes` so that they end exactly at the end of the memory; returns
// their offset. Grows the memory first when needed.
function flushAtEnd(bytes) {
  const spare = zrv.memory.buffer.byteLength - e.__heap_base.value - 4096;
  if (spare < bytes.length) zrv.memory.grow(Math.ceil((bytes.length - spare) / 65536));
  const at = zrv.memory.buffer.byteLength - bytes.length;
  new Uint8Array(zrv.memory.buffer).set(bytes, at);
  return at;
}

// Validates, then poses and skins (outputs just above __heap_base, below the
// blob), and returns the validation status. A trap fails the test.
function road(bytes) {
  const at = flushAtEnd(bytes);
  const st = e.zrv_validate(at, bytes.length);
  assert.ok(Number.isInteger(st) && st >= 0 && st <= 24, `status ${st}`);
  const base = e.__heap_base.value;
  const pose = base, bones = pose + 864, verts = bones + 12 * 256 * 4;
  new Float32Array(zrv.memory.buffer, pose, 216).set(sourcePose([0.1, 0.2, 0.3]));
  const room = Math.floor((at - verts) / 4);
  const ev = e.zrv_evaluate(at, bytes.length, pose, 0, bones, 12 * 256, verts, room);
  if (st !== 0) assert.equal(ev, st, 'evaluate returns the validation status unchanged');
  return st;
}

// A small deterministic generator, so a failure names a reproducible case.
function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32);
}

test('truncated and mutated blobs never read outside their length', () => {
  const rig = rigBlob({
    version: 3,
    bones: [{}, { parent: 0, sourceJoint: 5 }],
    vertices: Array.from({ length: 6 }, (_, i) => ({ position: [i, 0, 0], weights: [[i % 2, 1]] })),
    parts: [[0, 1, 2], [3, 4, 5]],
    triangles: [[0, 1, 2]],
  });
  assert.equal(road(rig), 0);
  // Every truncation, with total_size following the length so that the
  // reading goes past the header checks.
  for (let n = 0; n < rig.length; ++n) {
    const cut = rig.slice(0, n);
    if (n >= 12) new DataView(cut.buffer).setUint32(8, n, true);
    assert.notEqual(road(cut), 0, `length ${n}`);
  }
  // Random words set to boundary values, random bytes flipped.
  const random = rng(13);
  const words = [0, 1, 0xffffffff, 0x7fffffff, 0x80000000, rig.length, rig.length - 1, 0x7f800000, 0x7fc00000];
  const seen = new Set();
  for (let k = 0; k < 3000; ++k) {
    const b = rig.slice();
    const v = new DataView(b.buffer);
    for (let m = 1 + Math.floor(random() * 3); m > 0; --m) {
      const at = 4 * Math.floor(random() * (b.length / 4));
      if (random() < 0.5) v.setUint32(at, words[Math.floor(random() * words.length)], true);
      else b[at + Math.floor(random() * 4)] ^= 1 << Math.floor(random() * 8);
    }
    seen.add(road(b));
  }
  assert.ok(seen.size >= 8, `mutations reached only statuses ${[...seen]}`);
});

test('the fuzz seeds give the statuses they are named after', { skip: !process.env.ZRV_FUZZ_SEEDS &&
    'set ZRV_FUZZ_SEEDS to the folder fuzz/make_seeds wrote' }, () => {
  const dir = join(process.env.ZRV_FUZZ_SEEDS, 'validate');
  const names = readdirSync(dir);
  assert.ok(names.length > 20);
  for (const name of names) {
    const bytes = new Uint8Array(readFileSync(join(dir, name)));
    const named = /^s(\d\d)_/.exec(name);
    assert.equal(road(bytes), named ? Number(named[1]) : 0, name);
  }
});
