#!/usr/bin/env node
// zrv_evaluate of one WebAssembly module under Node on the benchmark rigs,
// timed as bench_calls times the native library: the blob, the pose and the
// output arrays placed in the module's memory once, then the raw export
// called (nothing copied per call); RUNS runs of enough calls for about
// 20 ms each, in the process's CPU time (Node has no per-thread clock; its
// other threads are idle in the loop); prints the median and best time per
// vertex. The inputs are the
// files `bench_calls --write DIR` wrote.
//   node bench/bench_evaluate.mjs DIR MODULE [RUNS]
import { readFileSync } from 'node:fs';
import { load } from '../js/index.js';

const [dir, modulePath, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 15);
if (!dir || !modulePath || !(runs > 0)) {
  console.error('usage: bench_evaluate.mjs DIR MODULE [RUNS]');
  process.exit(2);
}
const zrv = await load(modulePath);
const pose = new Uint8Array(readFileSync(`${dir}/pose.bin`));
for (const rig of ['largest', 'typical']) {
  const blob = new Uint8Array(readFileSync(`${dir}/${rig}.zrv`));
  const view = new DataView(blob.buffer, blob.byteOffset);
  const bones = view.getUint32(12, true), vertices = view.getUint32(16, true);
  const heap = zrv.heap;
  const at = { blob: heap.alloc(blob.length), pose: heap.alloc(pose.length), bones: heap.alloc(48 * bones),
    verts: heap.alloc(24 * vertices) };
  new Uint8Array(zrv.memory.buffer).set(blob, at.blob);
  new Uint8Array(zrv.memory.buffer).set(pose, at.pose);
  const call = () => zrv.exports.zrv_evaluate(at.blob, blob.length, at.pose, 0, at.bones, 12 * bones, at.verts,
    6 * vertices);
  if (call() !== 0) throw new Error(`${rig}: zrv_evaluate returned ${call()}`);
  const cpuNs = () => {
    const u = process.cpuUsage();
    return (u.user + u.system) * 1000;
  };
  let perRun = 1;
  for (const t0 = cpuNs(); cpuNs() - t0 < 5e6; perRun *= 2)
    for (let i = 0; i < perRun; ++i) call();
  perRun *= 4;
  const ns = [];
  for (let r = 0; r < runs; ++r) {
    const t0 = cpuNs();
    for (let i = 0; i < perRun; ++i) call();
    ns.push((cpuNs() - t0) / perRun / vertices);
  }
  ns.sort((a, b) => a - b);
  console.log(`${modulePath.split('/').pop().padEnd(24)} ${rig.padEnd(8)} median ${ns[runs >> 1].toFixed(2)} ns per vertex, best ${ns[0].toFixed(2)}`);
}
