#!/usr/bin/env node
// Audits the WebAssembly build of the library (build/wasm/zoravel.wasm) the way
// tools/audit_library.sh audits the .so and the DLL, by reading the binary's
// sections directly (no WebAssembly tool needed):
//   - no import at all (so it instantiates with an empty import object);
//   - exports: exactly the seven functions, `memory`, and the immutable global
//     `__heap_base` (the first byte the host may use for its own buffers);
//   - no start function, no table, no element segment;
//   - no data segment: nothing in linear memory belongs to the library, so no
//     state can survive between calls there;
//   - one mutable global only, the linker's stack pointer, not exported: every
//     call returns it to where it started (the stack is the only thing the
//     library writes besides the caller's buffers).
// Usage: node tools/audit_wasm.mjs PATH [EXPORT...] (EXPORTs: the motion core's
// functions, audited by the same rules instead of the seven)
import { readFileSync } from 'node:fs';

const FUNCTIONS = ['zrv_abi', 'zrv_evaluate', 'zrv_pose', 'zrv_to_part', 'zrv_validate',
  'zrv_web_segment', 'zrv_web_target'];
const SECTION = { custom: 0, type: 1, import: 2, function: 3, table: 4, memory: 5, global: 6,
  export: 7, start: 8, element: 9, code: 10, data: 11, datacount: 12 };
const EXTERNAL_KIND = ['function', 'table', 'memory', 'global'];

function reader(bytes) {
  let p = 0;
  const r = {
    get pos() { return p; },
    set pos(v) { p = v; },
    byte() {
      if (p >= bytes.length) throw new Error('truncated module');
      return bytes[p++];
    },
    u32() {
      let v = 0, shift = 0, b;
      do { b = r.byte(); v += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80);
      return v;
    },
    name() {
      const n = r.u32();
      const s = new TextDecoder().decode(bytes.subarray(p, p + n));
      p += n;
      return s;
    },
  };
  return r;
}

// The module's sections and the parts the audit needs.
export function describe(bytes) {
  const r = reader(bytes);
  const magic = [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00];
  if (!magic.every((b) => r.byte() === b)) throw new Error('not a WebAssembly 1.0 module');
  const out = { sections: [], imports: 0, exports: [], globals: [], memories: [] };
  while (r.pos < bytes.length) {
    const id = r.byte(), size = r.u32(), end = r.pos + size;
    out.sections.push(id);
    if (id === SECTION.import) out.imports = r.u32();
    if (id === SECTION.export) {
      for (let n = r.u32(); n > 0; --n) {
        const name = r.name(), kind = EXTERNAL_KIND[r.byte()], index = r.u32();
        out.exports.push({ name, kind, index });
      }
    }
    if (id === SECTION.global) {
      for (let n = r.u32(); n > 0; --n) {
        const type = r.byte(), mutable = r.byte() === 1;
        while (r.byte() !== 0x0b); // the initialiser expression, up to `end`
        out.globals.push({ type, mutable });
      }
    }
    if (id === SECTION.memory) {
      for (let n = r.u32(); n > 0; --n) {
        const flags = r.u32(), initial = r.u32(), maximum = flags & 1 ? r.u32() : null;
        out.memories.push({ initial, maximum, shared: (flags & 2) !== 0 });
      }
    }
    r.pos = end;
  }
  return out;
}

export function audit(bytes, functions = FUNCTIONS) {
  const m = describe(bytes);
  const faults = [];
  const has = (id) => m.sections.includes(id);
  if (m.imports !== 0) faults.push(`${m.imports} imports`);
  for (const id of ['start', 'table', 'element', 'data', 'datacount'])
    if (has(SECTION[id])) faults.push(`a ${id} section`);
  if (m.memories.length !== 1 || m.memories[0].shared) faults.push('not exactly one unshared memory');

  const got = m.exports.map((e) => `${e.kind}:${e.name}`).sort();
  const want = [...functions.map((f) => `function:${f}`), 'global:__heap_base', 'memory:memory'].sort();
  if (got.join(' ') !== want.join(' ')) faults.push(`exports are [${got.join(' ')}], expected [${want.join(' ')}]`);

  // Global index space: no imported globals, so export index = section index.
  const mutable = m.globals.map((g, i) => (g.mutable ? i : -1)).filter((i) => i >= 0);
  if (mutable.length !== 1) faults.push(`${mutable.length} mutable globals, expected the stack pointer only`);
  for (const e of m.exports)
    if (e.kind === 'global' && m.globals[e.index]?.mutable) faults.push(`exported global ${e.name} is mutable`);
  return { faults, module: m };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  // Further arguments name another module's exports (the motion core's).
  const [path, ...named] = process.argv.slice(2);
  const functions = named.length ? named : FUNCTIONS;
  if (!path) {
    console.error('usage: audit_wasm.mjs PATH [EXPORT...]');
    process.exit(2);
  }
  let result;
  try {
    result = audit(readFileSync(path), functions);
  } catch (e) {
    console.error(`AUDIT FAIL: cannot read ${path}: ${e.message}`);
    process.exit(1);
  }
  for (const f of result.faults) console.log(`AUDIT FAIL: ${f}`);
  if (result.faults.length) process.exit(1);
  const mem = result.module.memories[0];
  console.log(`audit ok: wasm ${path}: no import, no start, no data; exports exactly ` +
    `${functions.join(' ')}, memory (${mem.initial} pages at start), __heap_base`);
}
