// The conformance host (host.c) for the WebAssembly module, as an ES module
// that runs unchanged in Node and in a browser: replays a corpus written by
// gen_corpus through the module's raw exports and computes the same digests,
// byte for byte the same procedure:
//   - every buffer sits in the module's memory 64 sentinel bytes (0xA5) from
//     the edges of its region, `shift` bytes past a 16-byte boundary; a null
//     pointer is offset 0 (the module's stack lives there, never a buffer);
//   - after each call the op and status (little-endian uint32) and every
//     owned region, margins included, are fed to a 64-bit FNV-1a: "raw";
//   - "canonical" is the same after replacing every NaN word inside the owned
//     regions (not their margins) by 0x7FC00000, as host.c does.
// Every byte is read through a Uint8Array: no float ever passes through a
// JavaScript number, which could change a NaN's bits.

const MAGIC = 'ZRVCORP1';
const MARGIN = 64;
const SENTINEL = 0xa5;
const OP_NAMES = ['abi', 'validate', 'pose', 'evaluate', 'to_part', 'web_target', 'web_segment'];
const OP_BUFS = [0, 1, 3, 4, 3, 6, 5];
const OP_SCALARS = [0, 1, 3, 4, 1, 4, 2];
const [ABI, VALIDATE, POSE, EVALUATE, TO_PART, WEB_TARGET, WEB_SEGMENT] = [0, 1, 2, 3, 4, 5, 6];
const [NUL, INLINE, POOL, OUT, ALIAS] = [0, 1, 2, 3, 4];

// 64-bit FNV-1a in two 32-bit halves. prime = 2^40 + 0x1B3, so
// h * prime = h * 0x1B3 + (low word << 40) modulo 2^64.
class Fnv {
  constructor() { this.lo = 0x84222325; this.hi = 0xcbf29ce4; }
  bytes(b, start = 0, end = b.length) {
    let lo = this.lo, hi = this.hi;
    for (let i = start; i < end; ++i) {
      lo = (lo ^ b[i]) >>> 0;
      const t = lo * 0x1b3; // below 2^41: exact
      const tlo = t >>> 0;
      hi = (Math.imul(hi, 0x1b3) + (t - tlo) / 4294967296 + ((lo << 8) >>> 0)) >>> 0;
      lo = tlo;
    }
    this.lo = lo, this.hi = hi;
    return this;
  }
  u32(v) {
    return this.bytes([v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, v >>> 24]);
  }
  hex() {
    return this.hi.toString(16).padStart(8, '0') + this.lo.toString(16).padStart(8, '0');
  }
}

class Reader {
  constructor(data) { this.data = data; this.p = 0; this.view = new DataView(data.buffer, data.byteOffset, data.byteLength); }
  u32() {
    if (this.data.length - this.p < 4) throw new Error('corpus truncated');
    const v = this.view.getUint32(this.p, true);
    this.p += 4;
    return v;
  }
  bytes(n) {
    if (this.data.length - this.p < n) throw new Error('corpus truncated');
    const b = this.data.subarray(this.p, this.p + n);
    this.p += n;
    return b;
  }
}

/**
 * Replays `corpus` (bytes) through `exports` (the module instance's exports).
 * Returns { calls, bytes, corpusFnv, canonical, raw, statuses, lines }, where
 * `lines` holds one line per call when `dump` is 'canonical' or 'raw', in
 * host.c's --dump / --dump-raw format.
 */
export function replay(exports, corpus, { dump } = {}) {
  const memory = exports.memory;
  const base = Math.ceil(exports.__heap_base.value / 16) * 16;
  const api = [exports.zrv_abi, exports.zrv_validate, exports.zrv_pose, exports.zrv_evaluate,
    exports.zrv_to_part, exports.zrv_web_target, exports.zrv_web_segment];
  let mem = new Uint8Array(memory.buffer);
  let top = base;

  // Bump allocation, reset for every call; grows the memory when needed.
  const alloc = (n) => {
    const at = top;
    top += Math.ceil(n / 16) * 16;
    if (top > mem.length) {
      memory.grow(Math.ceil((top - mem.length) / 65536));
      mem = new Uint8Array(memory.buffer);
    }
    return at;
  };
  const place = (b) => {
    const region = b.len + 2 * MARGIN;
    const start = alloc(region + 32); // 16-aligned already, like host.c's rounding
    b.p = start + MARGIN + b.shift;
    b.owned = true;
    mem.fill(SENTINEL, b.p - MARGIN, b.p - MARGIN + region);
  };

  const r = new Reader(corpus);
  if (new TextDecoder().decode(r.bytes(8)) !== MAGIC) throw new Error('not a corpus file');
  const pool = [];
  for (let n = r.u32(); n > 0; --n) pool.push(r.bytes(r.u32()));
  const calls = r.u32();
  const raw = new Fnv(), canon = new Fnv();
  const counts = OP_NAMES.map(() => new Array(26).fill(0));
  const lines = [];

  for (let c = 0; c < calls; ++c) {
    top = base;
    const op = r.u32();
    if (op >= OP_NAMES.length) throw new Error('bad op');
    const label = r.bytes(r.u32());
    const nbuf = r.u32();
    if (nbuf !== OP_BUFS[op]) throw new Error(`wrong buffer count: ${OP_NAMES[op]}`);
    const bufs = [];
    for (let i = 0; i < nbuf; ++i) {
      const b = { kind: r.u32(), shift: r.u32(), len: 0, p: 0, owned: false, written: false };
      if (b.shift > 15) throw new Error('bad buffer shift');
      bufs.push(b);
      if (b.kind === NUL) continue;
      if (b.kind === INLINE) {
        b.len = r.u32();
        place(b);
        mem.set(r.bytes(b.len), b.p);
      } else if (b.kind === POOL) {
        const index = r.u32();
        if (index >= pool.length) throw new Error('bad pool index');
        const item = pool[index];
        b.len = r.u32();
        place(b);
        mem.fill(0, b.p, b.p + b.len);
        mem.set(item.subarray(0, Math.min(b.len, item.length)), b.p);
        for (let n = r.u32(); n > 0; --n) {
          const at = r.u32(), v = r.u32();
          if (b.len < 4 || at > b.len - 4) throw new Error('patch outside its buffer');
          mem.set([v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, v >>> 24], b.p + at);
        }
      } else if (b.kind === OUT) {
        b.len = r.u32();
        b.written = true;
        place(b);
      } else if (b.kind === ALIAS) {
        const target = r.u32(), offset = r.u32();
        b.len = r.u32();
        const t = bufs[target];
        if (target >= i || !t.owned || offset > t.len || b.len > t.len - offset) throw new Error('bad alias');
        b.p = t.p + offset;
        t.written = true;
      } else {
        throw new Error('bad buffer kind');
      }
    }
    const nscalar = r.u32();
    if (nscalar !== OP_SCALARS[op]) throw new Error(`wrong scalar count: ${OP_NAMES[op]}`);
    const s = [0, 0, 0, 0];
    for (let k = 0; k < nscalar; ++k) s[k] = r.u32();
    if ([VALIDATE, POSE, EVALUATE, WEB_TARGET].includes(op) && bufs[0].p !== 0 && s[0] > bufs[0].len)
      throw new Error('blob length beyond its buffer');

    const p = bufs.map((b) => b.p);
    let status;
    switch (op) {
      case ABI: status = api[op](); break;
      case VALIDATE: status = api[op](p[0], s[0]); break;
      case POSE: status = api[op](p[0], s[0], p[1], s[1], p[2], s[2]); break;
      case EVALUATE: status = api[op](p[0], s[0], p[1], s[1], p[2], s[2], p[3], s[3]); break;
      case TO_PART: status = api[op](p[0], p[1], s[0], p[2]); break;
      case WEB_TARGET: status = api[op](p[0], s[0], p[1], s[1], s[2], p[2], p[3], p[4], s[3], p[5]); break;
      case WEB_SEGMENT: status = api[op](p[0], p[1], p[2], p[3], s[0], s[1], p[4]); break;
    }
    status >>>= 0;
    mem = new Uint8Array(memory.buffer); // the module never grows its memory, but be safe
    if (op !== ABI) ++counts[op][status < 25 ? status : 25];

    raw.u32(op).u32(status);
    for (const b of bufs) if (b.owned) raw.bytes(mem, b.p - MARGIN, b.p + b.len + MARGIN);
    if (dump === 'raw') lines.push(dumpCall(c, op, status, label, bufs, mem));

    for (const b of bufs) if (b.owned) canonicalise(mem, b.p, b.len);
    canon.u32(op).u32(status);
    for (const b of bufs) if (b.owned) canon.bytes(mem, b.p - MARGIN, b.p + b.len + MARGIN);
    if (dump === 'canonical') lines.push(dumpCall(c, op, status, label, bufs, mem));
  }
  if (r.p !== corpus.length) throw new Error('trailing bytes after the last call');

  const statuses = {};
  for (let op = 1; op < OP_NAMES.length; ++op) statuses[OP_NAMES[op]] = counts[op];
  return {
    calls, bytes: corpus.length, corpusFnv: new Fnv().bytes(corpus).hex(),
    canonical: canon.hex(), raw: raw.hex(), statuses, lines,
  };
}

// NaN words (exponent all ones, fraction not 0) become 0x7FC00000.
function canonicalise(mem, p, len) {
  for (let k = 0; k + 4 <= len; k += 4) {
    const at = p + k;
    const w = (mem[at] | mem[at + 1] << 8 | mem[at + 2] << 16 | mem[at + 3] << 24) >>> 0;
    if ((w & 0x7f800000) === 0x7f800000 && (w & 0x007fffff) !== 0) mem.set([0, 0, 0xc0, 0x7f], at);
  }
}

const hex2 = (x) => x.toString(16).padStart(2, '0');

function dumpCall(c, op, status, label, bufs, mem) {
  let line = `call ${c} ${OP_NAMES[op]} status ${status} [${new TextDecoder('latin1').decode(label)}]`;
  bufs.forEach((b, k) => {
    if (b.kind === NUL) line += ` | b${k} null`;
    else if (!b.owned) line += ` | b${k} alias`;
    else if (!b.written) line += ` | b${k} in ${b.len} fnv ${new Fnv().bytes(mem, b.p - MARGIN, b.p + b.len + MARGIN).hex()}`;
    else {
      line += ` | b${k} out ${b.len} :`;
      const start = b.p - MARGIN, n = b.len + 2 * MARGIN;
      let i = 0;
      for (; i + 4 <= n; i += 4)
        line += ' ' + hex2(mem[start + i + 3]) + hex2(mem[start + i + 2]) + hex2(mem[start + i + 1]) + hex2(mem[start + i]);
      for (; i < n; ++i) line += ' ' + hex2(mem[start + i]);
    }
  });
  return line;
}

/** The summary in host.c's format (corpus_calls ... statuses lines). */
export function report(result) {
  const out = [
    `corpus_calls ${result.calls}`, `corpus_bytes ${result.bytes}`, `corpus_fnv ${result.corpusFnv}`,
    `canonical ${result.canonical}`, `raw ${result.raw}`,
  ];
  for (const [name, counts] of Object.entries(result.statuses)) {
    let line = `statuses ${name}`;
    counts.forEach((n, s) => { if (n) line += ` ${s}:${n}`; });
    out.push(line);
  }
  return out.join('\n') + '\n';
}
