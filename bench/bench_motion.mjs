#!/usr/bin/env node
// The demo's motion through the WebAssembly module under Node, via the
// JavaScript package: the same rig and poses as bench_motion (native), read
// from the file `bench_motion --write FILE` wrote. A frame is one
// Rig.evaluate (the pose copied in, the bones and vertices copied out into
// the caller's arrays). Prints the median and best time per frame and the
// digest of all outputs, which must equal the native one.
//
//   node bench/bench_motion.mjs FILE [--runs N] [--module PATH]
import { readFileSync } from 'node:fs';
import { load } from '../js/index.js';

const args = process.argv.slice(2);
const path = args.shift();
let runs = 40, modulePath;
while (args.length) {
  const [flag, value] = args.splice(0, 2);
  if (flag === '--runs' && Number(value) > 0) runs = Number(value);
  else if (flag === '--module' && value) modulePath = value;
  else runs = NaN;
}
if (!path || !(runs > 0)) {
  console.error('usage: bench_motion.mjs FILE [--runs N] [--module PATH]');
  process.exit(2);
}
const data = new Uint8Array(readFileSync(path));
const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
const blobLength = view.getUint32(0, true);
const blob = data.slice(4, 4 + blobLength);
const frames = view.getUint32(4 + blobLength, true);
const poses = Array.from({ length: frames }, (_, f) =>
  new Float32Array(data.slice(8 + blobLength + 864 * f, 8 + blobLength + 864 * (f + 1)).buffer));

const zrv = await load(modulePath);
const rig = zrv.loadRig(blob);
const bones = new Float32Array(12 * rig.boneCount), verts = new Float32Array(6 * rig.vertexCount);

// 64-bit FNV-1a over the output bytes (BigInt: slow, but run once).
let digest = 0xcbf29ce484222325n;
const fnv = (bytes) => {
  for (const b of bytes) digest = ((digest ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
};
for (const pose of poses) {
  rig.evaluate(pose, { bones, verts });
  fnv(new Uint8Array(bones.buffer));
  fnv(new Uint8Array(verts.buffer));
}
// Warm-up: let the engine compile the module's hot functions fully.
for (let r = 0; r < 10; ++r) for (const pose of poses) rig.evaluate(pose, { bones, verts });

const perFrame = [];
for (let r = 0; r < runs; ++r) {
  const t0 = process.hrtime.bigint();
  for (const pose of poses) rig.evaluate(pose, { bones, verts });
  perFrame.push(Number(process.hrtime.bigint() - t0) / frames);
}
perFrame.sort((a, b) => a - b);
console.log(`${(modulePath ?? 'zoravel.wasm').split('/').pop().padEnd(21)} ${frames} frames x ${runs} runs, median ${(perFrame[runs >> 1] / 1000).toFixed(1)} us per frame, ` +
  `best ${(perFrame[0] / 1000).toFixed(1)} us, digest ${digest.toString(16).padStart(16, '0')}`);
rig.dispose();
