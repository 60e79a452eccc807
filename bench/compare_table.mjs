#!/usr/bin/env node
// The table of bench/compare.sh from its Google Benchmark JSON files
// (base.N.json, head.N.json in DIR): per path, zrv_evaluate in ns per vertex
// and zrv_validate in GB/s on both rigs; best run, then the median in
// brackets, base -> head.
import { readdirSync, readFileSync } from 'node:fs';

const dir = process.argv[2];
const vertices = { largest: 8192, typical: 3000 };
const scale = { ns: 1, us: 1e3, ms: 1e6 };
const runs = { base: {}, head: {} };  // side -> name -> [values]
for (const file of readdirSync(dir).filter((f) => f.endsWith('.json'))) {
  const side = file.split('.')[0];
  for (const b of JSON.parse(readFileSync(`${dir}/${file}`, 'utf8')).benchmarks) {
    const [kind, rig] = b.name.split('/');
    const value = kind === 'validate' ? b.bytes_per_second / 1e9 : (b.cpu_time * scale[b.time_unit]) / vertices[rig];
    (runs[side][b.name] ??= []).push(value);
  }
}
const higherIsBetter = (name) => name.startsWith('validate');
const cell = (values, name) => {
  if (!values) return '-';
  const sorted = [...values].sort((a, b) => a - b);
  const best = higherIsBetter(name) ? sorted[sorted.length - 1] : sorted[0];
  const median = sorted[(sorted.length - 1) >> 1];
  const digits = higherIsBetter(name) ? 1 : 1;
  return `${best.toFixed(digits)} (${median.toFixed(digits)})`;
};
const columns = ['evaluate/largest', 'evaluate/typical', 'validate/largest', 'validate/typical'];
console.log('| path | `zrv_evaluate` largest, ns/vertex | `zrv_evaluate` typical, ns/vertex | `zrv_validate` largest, GB/s | `zrv_validate` typical, GB/s |');
console.log('|---|---|---|---|---|');
for (const path of ['portable', 'sse2', 'avx2', 'avx512', 'dispatch']) {
  const cells = columns.map((c) => {
    const name = `${c}/${path}`;
    return `${cell(runs.base[name], name)} → ${cell(runs.head[name], name)}`;
  });
  console.log(`| ${path} | ${cells.join(' | ')} |`);
}
