// Zoravel for JavaScript: the library's WebAssembly build (zoravel.wasm, beside
// this file) behind an interface of typed arrays, named status codes and thrown
// errors. Same source, same bits as the native builds. No dependency.
//
//   import { load } from 'zoravel';
//   const zrv = await load();                  // Node: reads ./zoravel.wasm; browser: fetches it
//   const rig = zrv.loadRig(blobBytes);        // validated, copied into the module once
//   const { bones, verts } = rig.evaluate(sourcePose);   // per frame
//
// The module imports nothing, allocates nothing and keeps no state: this file
// owns its linear memory. Everything above the module's __heap_base is managed
// here by a small first-fit allocator; a Rig holds its blob and its per-frame
// buffers there until dispose(), and one-off calls borrow and return space.

export const ABI_REVISION = 0x20002;
export const SOURCE_POSE_FLOATS = 216;
export const MAX_TO_PART_COUNT = 4096;
export const MAX_WEB_PIECES = 4096;

/** Pose flags for Rig.pose and Rig.evaluate; other bits are ignored. */
export const Flags = Object.freeze({ SKIP_CORRECTION: 1, BIND_POSE: 2 });

// Names and meanings of the status codes, as in include/zoravel.h and
// kit/status_names.c (a test checks that the three agree).
const STATUS_TABLE = [
  ['ZRV_OK', 'success'],
  ['ZRV_ERR_HEADER', 'unusable header or arguments'],
  ['ZRV_ERR_COUNTS', 'counts out of range'],
  ['ZRV_ERR_SECTION_BOUNDS', 'a section does not fit inside the blob'],
  ['ZRV_ERR_SOURCE_REST', 'a source rest position is not finite'],
  ['ZRV_ERR_BONE_LINK', 'bone parent or source joint out of range'],
  ['ZRV_ERR_BONE_MATRIX', 'a bone matrix value is not finite'],
  ['ZRV_ERR_BIND_DETERMINANT', "the inverse bind rotation's determinant is outside [0.9, 1.1]"],
  ['ZRV_ERR_WEIGHT_RANGE', "a vertex's weight range is empty or outside the weights"],
  ['ZRV_ERR_VERTEX_VALUE', 'a vertex position or normal is not finite'],
  ['ZRV_ERR_WEIGHT_VALUE', "a weight's bone or value is out of range"],
  ['ZRV_ERR_WEIGHT_SUM', "a vertex's weights sum to less than 0.9999 or more than 1.0001"],
  ['ZRV_ERR_PART_LIST', "a part's index list is too long or outside the blob"],
  ['ZRV_ERR_PART_INDEX', 'a part refers to a missing vertex'],
  ['ZRV_ERR_TRIANGLE_INDEX', 'a triangle refers to a missing vertex'],
  ['ZRV_ERR_POSE_ARGS', 'missing or too small pose input or output'],
  ['ZRV_ERR_POSE_VALUE', 'a source pose value is not finite'],
  ['ZRV_ERR_OUTPUT_VALUE', 'a skinned output value is not finite'],
  ['ZRV_ERR_SOURCE_SCALE', 'source scale not finite or outside [0.05, 8]'],
  ['ZRV_ERR_V3_LAYOUT', 'version-3 layout violated'],
  ['ZRV_ERR_WEB_ARGS', 'missing argument, bad mirror flag or bone array too small'],
  ['ZRV_ERR_WEB_SELECTOR', 'joint selector not 5, 6, 10 or 11'],
  ['ZRV_ERR_WEB_ANCHOR_BONE', 'not exactly one bone driven by the selected source joint'],
  ['ZRV_ERR_WEB_ANCHOR_MATRIX', "the anchor bone's matrix is not finite"],
  ['ZRV_ERR_WEB_RANGE', 'the anchor falls outside the integer range'],
];
// zrv_to_part and zrv_web_segment take no blob: codes 1 and 2 mean other things there.
const CALL_MEANINGS = {
  toPart: { 1: 'count above 4096', 2: "the matrix's determinant is outside [0.25, 4]" },
  webSegment: {
    1: 'piece_count outside 1..4096 or piece_index not below it',
    2: 'a result does not fit in 32 bits',
  },
};

/** Status codes by name without the ZRV_ prefix: Status.OK, Status.ERR_WEIGHT_SUM, ... */
export const Status = Object.freeze(
  Object.fromEntries(STATUS_TABLE.map(([name], code) => [name.slice(4), code])));

/** The constant's name ("ZRV_ERR_WEIGHT_SUM"), or "unknown". */
export function statusName(status) {
  return STATUS_TABLE[status]?.[0] ?? 'unknown';
}

/** One line saying what went wrong; `call` ("toPart", "webSegment") picks the
 * meaning of codes 1 and 2 for the two calls that take no blob. */
export function statusMeaning(status, call) {
  return CALL_MEANINGS[call]?.[status] ?? STATUS_TABLE[status]?.[1] ?? 'unknown status';
}

/** Thrown when the library returns a status other than 0. `detail`, when
 * given, says more than the status's meaning (what the bytes are instead). */
export class ZoravelError extends Error {
  constructor(status, call, detail) {
    super(`${call}: status ${status} ${statusName(status)}: ${detail ?? statusMeaning(status, call)}`);
    this.name = 'ZoravelError';
    this.status = status;
    this.statusName = statusName(status);
    this.call = call;
  }
}

// ---------------------------------------------------------------------------
// Argument checks: wrong types are TypeErrors, wrong sizes and ranges
// RangeErrors, always before the module is called.

function bytesOf(blob, what) {
  if (blob instanceof Uint8Array) return blob;
  if (blob instanceof ArrayBuffer) return new Uint8Array(blob);
  if (typeof SharedArrayBuffer !== 'undefined' && blob instanceof SharedArrayBuffer) return new Uint8Array(blob);
  if (blob instanceof DataView) return new Uint8Array(blob.buffer, blob.byteOffset, blob.byteLength);
  throw new TypeError(`${what} must be bytes (Uint8Array, ArrayBuffer or DataView)`);
}

function floatsOf(array, what, exactLength) {
  if (!(array instanceof Float32Array)) throw new TypeError(`${what} must be a Float32Array`);
  if (exactLength !== undefined && array.length !== exactLength)
    throw new RangeError(`${what} must hold exactly ${exactLength} floats, not ${array.length}`);
  return array;
}

function intsOf(v, what, Type, length) {
  if (v instanceof Type) {
    if (v.length !== length) throw new RangeError(`${what} must hold exactly ${length} values`);
    return v;
  }
  if (!Array.isArray(v)) throw new TypeError(`${what} must be an ${Type.name} or an array of ${length} integers`);
  if (v.length !== length) throw new RangeError(`${what} must hold exactly ${length} values`);
  const out = new Type(length);
  for (let i = 0; i < length; ++i) {
    const x = v[i];
    if (typeof x !== 'number' || !Number.isInteger(x)) throw new TypeError(`${what}[${i}] must be an integer`);
    out[i] = x;
    if (out[i] !== x) throw new RangeError(`${what}[${i}] = ${x} does not fit in ${Type.name}`);
  }
  return out;
}

function integer(v, what, min, max) {
  if (typeof v !== 'number' || !Number.isInteger(v)) throw new TypeError(`${what} must be an integer`);
  if (v < min || v > max) throw new RangeError(`${what} must be within ${min}..${max}, not ${v}`);
  return v;
}
const INT32 = [-0x80000000, 0x7fffffff];
const UINT32 = [0, 0xffffffff];

// ---------------------------------------------------------------------------
// What a file is, from its first bytes, for the readers that get the wrong
// one: the words and commands are the zrv tools' (kit/file_io.h).

const KIND_NAMES = {
  rig: 'a rig blob', motion: 'a motion file', wasm: 'a WebAssembly module', glb: 'a model (binary glTF)',
  gltf: 'a model (glTF JSON)', bvh: 'BVH motion capture', json: 'JSON text', png: 'a PNG picture',
};

function fileKind(b) {
  const text = String.fromCharCode(...b.subarray(0, 4096));
  if (b.length === 0) return 'empty';
  if (text.startsWith('ZRV2')) return 'rig';
  if (text.startsWith('ZRVA')) return 'motion';
  if (text.startsWith('\0asm')) return 'wasm';
  if (text.startsWith('glTF')) return 'glb';
  if (text.startsWith('\x89PNG')) return 'png';
  const start = text.trimStart();
  if (start.startsWith('HIERARCHY')) return 'bvh';
  if (start.startsWith('{')) return text.includes('"asset"') ? 'gltf' : 'json';
  return 'other';
}

// One line for bytes of another kind than `wanted` ('rig', 'motion' or
// 'wasm'): what they are and what makes the kind wanted; null when they are
// of that kind or of no kind known here.
function wrongKind(b, wanted) {
  const kind = fileKind(b);
  if (kind === wanted || kind === 'other') return null;
  const not = `, not ${KIND_NAMES[wanted]}`;
  if (kind === 'empty') return `empty file (0 bytes)${not}`;
  if (wanted !== 'wasm' && (kind === 'glb' || kind === 'gltf'))
    return `this is ${KIND_NAMES[kind]}; ${wanted === 'rig' ? 'make a rig with zrv import'
      : 'make a motion file from its clip with zrv motion'}`;
  if (kind === 'bvh') return 'this is BVH motion capture; make a motion file with zrv motion';
  if (wanted === 'wasm' && kind === 'rig') return `this is a rig blob${not}; give it to loadRig()`;
  if (wanted === 'wasm' && kind === 'motion') return `this is a motion file${not}; give it to readMotion()`;
  return `this is ${KIND_NAMES[kind]}${not}`;
}

// A frame rate as people write it: 120 and 29.97, not the float 120.00004577636719.
const fpsText = (fps) => String(Number(fps.toPrecision(6)));

// ---------------------------------------------------------------------------
// Linear memory: a first-fit allocator of 16-byte aligned blocks above
// __heap_base. Growing the memory replaces memory.buffer, so views are always
// taken afresh after an allocation.

const PAGE = 65536;
const ALIGN = 16;

class Heap {
  constructor(memory, base) {
    this.memory = memory;
    this.base = Math.ceil(base / ALIGN) * ALIGN;
    this.free = []; // sorted, coalesced [offset, size] pairs
    this.used = new Map(); // offset -> size
    const end = memory.buffer.byteLength;
    if (end > this.base) this.free.push([this.base, end - this.base]);
  }

  alloc(bytes) {
    const size = Math.max(ALIGN, Math.ceil(bytes / ALIGN) * ALIGN);
    let i = this.free.findIndex(([, s]) => s >= size);
    if (i < 0) i = this.grow(size);
    const [offset, s] = this.free[i];
    if (s === size) this.free.splice(i, 1);
    else this.free[i] = [offset + size, s - size];
    this.used.set(offset, size);
    return offset;
  }

  // Grows the memory so that a free block at its end holds `size` bytes;
  // returns that block's index.
  grow(size) {
    const end = this.memory.buffer.byteLength;
    const last = this.free[this.free.length - 1];
    const tail = last && last[0] + last[1] === end ? last[1] : 0;
    const pages = Math.ceil((size - tail) / PAGE);
    try {
      this.memory.grow(pages);
    } catch {
      throw new RangeError(`cannot grow the module's memory by ${pages} pages`);
    }
    if (tail) last[1] += pages * PAGE;
    else this.free.push([Math.max(end, this.base), end + pages * PAGE - Math.max(end, this.base)]);
    return this.free.length - 1;
  }

  release(offset) {
    const size = this.used.get(offset);
    if (size === undefined) return;
    this.used.delete(offset);
    let i = 0;
    while (i < this.free.length && this.free[i][0] < offset) ++i;
    this.free.splice(i, 0, [offset, size]);
    // Merge with the next block, then with the previous one.
    if (i + 1 < this.free.length && offset + size === this.free[i + 1][0]) {
      this.free[i][1] += this.free[i + 1][1];
      this.free.splice(i + 1, 1);
    }
    if (i > 0 && this.free[i - 1][0] + this.free[i - 1][1] === offset) {
      this.free[i - 1][1] += this.free[i][1];
      this.free.splice(i, 1);
    }
  }

  /** Bytes handed out and not yet released. */
  get inUse() {
    let n = 0;
    for (const s of this.used.values()) n += s;
    return n;
  }

  u8() { return new Uint8Array(this.memory.buffer); }
  f32(offset, length) { return new Float32Array(this.memory.buffer, offset, length); }
  i32(offset, length) { return new Int32Array(this.memory.buffer, offset, length); }
}

// ---------------------------------------------------------------------------
// Loading.

const isNode = typeof process !== 'undefined' && !!process.versions?.node;

async function bytesFromUrl(url) {
  if (url.protocol === 'file:' && isNode) {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`cannot fetch ${url}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

// A function returning a v128 (i32.const 0, i32x4.splat): valid only where the
// engine has the 128-bit SIMD instructions.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 1, 0x7b, 3, 2, 1, 0,
  10, 8, 1, 6, 0, 0x41, 0, 0xfd, 0x11, 0x0b]);

/** Whether this engine runs the SIMD build (zoravel.wasm); otherwise load()
 * takes zoravel-baseline.wasm. Both return the same bits. */
export function simdSupported() {
  return WebAssembly.validate(SIMD_PROBE);
}

async function moduleFrom(source, { baseline = false } = {}) {
  if (source === undefined) {
    // Literal URLs, so that bundlers see and ship both modules.
    source = baseline || !simdSupported()
      ? new URL('./zoravel-baseline.wasm', import.meta.url)
      : new URL('./zoravel.wasm', import.meta.url);
  }
  source = await source;
  if (source instanceof WebAssembly.Module) return source;
  if (typeof Response !== 'undefined' && source instanceof Response) source = new Uint8Array(await source.arrayBuffer());
  if (typeof source === 'string') {
    if (isNode && !/^[a-z][a-z0-9+.-]*:\/\//i.test(source)) {
      const { readFile } = await import('node:fs/promises');
      source = await readFile(source);
    } else {
      source = await bytesFromUrl(new URL(source, globalThis.location?.href));
    }
  } else if (source instanceof URL) {
    source = await bytesFromUrl(source);
  }
  const bytes = bytesOf(source, 'the module source');
  const wrong = wrongKind(bytes, 'wasm');
  if (wrong) throw new Error(`load: ${wrong}`);
  return WebAssembly.compile(bytes);
}

/**
 * Instantiates the module and returns a Zoravel instance. `source`: nothing
 * (the module beside this file, read from disk in Node, fetched in a browser:
 * zoravel.wasm where the engine has SIMD, else zoravel-baseline.wasm, or the
 * latter always with `{ baseline: true }`), a path (Node) or URL string, a
 * URL, bytes, a Response, or a compiled WebAssembly.Module. Every instance has
 * its own memory.
 */
export async function load(source, options) {
  const module = await moduleFrom(source, options);
  const instance = await WebAssembly.instantiate(module, {});
  return new Zoravel(instance);
}

// ---------------------------------------------------------------------------

const rigCleanup = typeof FinalizationRegistry !== 'undefined'
  ? new FinalizationRegistry(({ heap, blocks }) => blocks.forEach((b) => heap.release(b)))
  : null;

export class Zoravel {
  constructor(instance) {
    const e = instance.exports;
    /** The raw exports (C signatures, pointers are offsets into `memory`). */
    this.exports = e;
    this.memory = e.memory;
    this.heap = new Heap(e.memory, e.__heap_base.value);
    if (e.zrv_abi() >>> 0 !== ABI_REVISION)
      throw new Error(`the module's interface revision is 0x${(e.zrv_abi() >>> 0).toString(16)}, expected 0x20002`);
  }

  /** The interface revision, ABI_REVISION. */
  abi() {
    return this.exports.zrv_abi() >>> 0;
  }

  /** 0 when the blob is a valid rig, else the status of the first broken rule. */
  validate(blob) {
    const bytes = bytesOf(blob, 'blob');
    return this.#withCopy(bytes, (at) => this.exports.zrv_validate(at, bytes.length));
  }

  /** Validates the blob and copies it into the module once. Throws a
   * ZoravelError carrying the validation status when it is not a valid rig. */
  loadRig(blob) {
    return new Rig(this, bytesOf(blob, 'blob'));
  }

  /**
   * Skinned vertices (6 floats each: position, normal) into the local frame of
   * a part with world transform `matrix` (12 floats). `count` defaults to all
   * vertices of `input`; the result goes to `output` (at least 6*count floats)
   * or a new array. Throws ZoravelError 1 (count above 4096) or 2 (determinant
   * outside [0.25, 4]); `output` is untouched then.
   */
  toPart(matrix, input, { count, output } = {}) {
    floatsOf(matrix, 'matrix', 12);
    floatsOf(input, 'input');
    if (count === undefined) {
      if (input.length % 6 !== 0) throw new RangeError('input must hold whole vertices of 6 floats');
      count = input.length / 6;
    }
    integer(count, 'count', ...UINT32);
    if (count * 6 > input.length) throw new RangeError(`count ${count} is more vertices than input holds`);
    if (output === undefined) output = new Float32Array(count * 6);
    floatsOf(output, 'output');
    if (count * 6 > output.length) throw new RangeError(`count ${count} is more vertices than output holds`);
    const n = Math.min(count, MAX_TO_PART_COUNT + 1) * 6; // above 4096 the module only says 1
    const heap = this.heap;
    const m = heap.alloc(48), inp = heap.alloc(n * 4), out = heap.alloc(n * 4);
    try {
      heap.f32(m, 12).set(matrix);
      heap.f32(inp, n).set(input.subarray(0, n));
      const st = this.exports.zrv_to_part(m, inp, count, out);
      if (st !== 0) throw new ZoravelError(st, 'toPart');
      output.set(heap.f32(out, count * 6));
      return output;
    } finally {
      heap.release(m), heap.release(inp), heap.release(out);
    }
  }

  /**
   * End points of piece `index` of the line from -> to cut into `count` equal
   * pieces, placed at startBase and endBase: an Int32Array(6) (start x, y, z,
   * end x, y, z), or written into `out`. Vectors are Int32Array(3) or arrays of
   * three integers. Throws ZoravelError 1 (bad count or index) or 2 (a value
   * outside 32 bits); `out` is untouched then.
   */
  webSegment(startBase, endBase, from, to, index, count, out) {
    const vecs = [startBase, endBase, from, to].map((v, i) =>
      intsOf(v, ['startBase', 'endBase', 'from', 'to'][i], Int32Array, 3));
    integer(index, 'index', ...UINT32);
    integer(count, 'count', ...UINT32);
    if (out === undefined) out = new Int32Array(6);
    else if (!(out instanceof Int32Array)) throw new TypeError('out must be an Int32Array');
    else if (out.length < 6) throw new RangeError('out must hold 6 values');
    const heap = this.heap, at = heap.alloc(4 * 12 + 24);
    try {
      vecs.forEach((v, i) => heap.i32(at + 12 * i, 3).set(v));
      const st = this.exports.zrv_web_segment(at, at + 12, at + 24, at + 36, index, count, at + 48);
      if (st !== 0) throw new ZoravelError(st, 'webSegment');
      out.set(heap.i32(at + 48, 6));
      return out;
    } finally {
      heap.release(at);
    }
  }

  #withCopy(bytes, call) {
    const at = this.heap.alloc(bytes.length);
    try {
      this.heap.u8().set(bytes, at);
      return call(at);
    } finally {
      this.heap.release(at);
    }
  }
}

// What a drawing needs from a validated blob (offsets from include/zoravel.h):
// rest vertices, triangles, parts, bone parents and source joints.
function drawingData(bytes, { boneCount, vertexCount, triangleCount, partCount }) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u32 = (at) => v.getUint32(at, true);
  const bonesAt = u32(28), vertsAt = u32(32), partsAt = u32(40), trisAt = u32(52);
  const restVertices = new Float32Array(vertexCount * 6);
  for (let i = 0; i < vertexCount; ++i)
    for (let k = 0; k < 6; ++k) restVertices[6 * i + k] = v.getFloat32(vertsAt + 32 * i + 4 * k, true);
  const triangles = new Uint32Array(triangleCount * 3);
  for (let i = 0; i < triangles.length; ++i) triangles[i] = u32(trisAt + 4 * i);
  const parts = [];
  for (let p = 0; p < partCount; ++p) {
    const count = u32(partsAt + 8 * p), at = u32(partsAt + 8 * p + 4);
    const list = new Uint32Array(count);
    for (let i = 0; i < count; ++i) list[i] = u32(at + 4 * i);
    parts.push(list);
  }
  const boneParents = new Int32Array(boneCount), boneSourceJoints = new Int32Array(boneCount);
  for (let b = 0; b < boneCount; ++b) {
    boneParents[b] = v.getInt32(bonesAt + 196 * b, true);
    boneSourceJoints[b] = v.getInt32(bonesAt + 196 * b + 4, true);
  }
  return { restVertices, triangles, parts, boneParents, boneSourceJoints, rootBone: u32(24), sourceScale: v.getFloat32(60, true) };
}

// The importer's metadata block at the start of the extra section (layout in
// kit/rig_metadata.h): bone names and the body region of every part. Returns
// null when the section holds no such block or the block is damaged; never
// reads outside the section.
function readMetadata(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const at = v.getUint32(44, true), size = v.getUint32(48, true);
  if (size < 16 || String.fromCharCode(...bytes.subarray(at, at + 4)) !== 'ZRVM') return null;
  const u32 = (o) => v.getUint32(at + o, true);
  const blockSize = u32(8);
  if (u32(4) !== 1 || blockSize < 16 || blockSize > size) return null;
  const out = { boneNames: null, partRegions: null };
  let o = 16;
  for (let c = 0, chunks = u32(12); c < chunks; ++c) {
    if (blockSize - o < 12) return null;
    const tag = String.fromCharCode(...bytes.subarray(at + o, at + o + 4)), count = u32(o + 4), n = u32(o + 8);
    o += 12;
    if (n > blockSize - o) return null;
    if (tag === 'REGN') {
      if (n !== 4 * count) return null;
      out.partRegions = Int32Array.from({ length: count }, (_, i) => u32(o + 4 * i));
    } else if (tag === 'NAME') {
      const names = [], text = new TextDecoder();
      let p = 0;
      for (let b = 0; b < count; ++b) {
        if (n - p < 4) return null;
        const len = u32(o + p);
        p += 4;
        if (len > n - p) return null;
        names.push(text.decode(bytes.subarray(at + o + p, at + o + p + len)));
        p += len;
      }
      if (p !== n) return null;
      out.boneNames = names;
    }
    o += n;
  }
  return out;
}

// Body region of every part: the metadata's when it covers every part, else
// the part map (version 3) or the part's own number (version 2).
function partRegions(bytes, meta, { version, partCount }) {
  if (meta?.partRegions?.length === partCount) return meta.partRegions;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const mapAt = version === 3 ? v.getUint32(284, true) : 0;
  return Int32Array.from({ length: partCount }, (_, i) => (version === 3 ? v.getUint32(mapAt + 4 * i, true) : i));
}

// Header fields a Rig needs, read after validation has vouched for them.
function header(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const version = v.getUint32(4, true);
  return {
    version,
    boneCount: v.getUint32(12, true),
    vertexCount: v.getUint32(16, true),
    triangleCount: v.getUint32(56, true),
    partCount: version === 3 ? v.getUint32(280, true) : 18,
  };
}

/**
 * A validated rig blob held in the module's memory with its per-frame buffers
 * (source pose, bone matrices, skinned vertices), so a frame copies only the
 * 216 pose floats in and the results out. Call dispose() when done (a rig
 * that is only dropped is released when the garbage collector finds it).
 */
export class Rig {
  #zrv;
  #heap;
  #blocks;
  #blob;
  #length;
  #pose;
  #bones;
  #verts;
  #rest;

  constructor(zrv, bytes) {
    this.#zrv = zrv;
    this.#heap = zrv.heap;
    const heap = this.#heap;
    this.#blob = heap.alloc(bytes.length);
    this.#blocks = [this.#blob];
    try {
      heap.u8().set(bytes, this.#blob);
      this.#length = bytes.length;
      const st = zrv.exports.zrv_validate(this.#blob, bytes.length);
      if (st !== 0) throw new ZoravelError(st, 'loadRig', wrongKind(bytes, 'rig') ?? undefined);
      Object.assign(this, header(bytes));
      this.byteLength = bytes.length;
      this.#rest = new Float32Array(54);
      const v = new DataView(bytes.buffer, bytes.byteOffset + 64, 216);
      for (let i = 0; i < 54; ++i) this.#rest[i] = v.getFloat32(4 * i, true);
      Object.assign(this, drawingData(bytes, this));
      const meta = readMetadata(bytes);
      this.partRegions = partRegions(bytes, meta, this);
      this.boneNames = meta?.boneNames?.length === this.boneCount ? meta.boneNames : null;
      this.#pose = heap.alloc(SOURCE_POSE_FLOATS * 4);
      this.#bones = heap.alloc(this.boneCount * 48);
      this.#verts = heap.alloc(this.vertexCount * 24);
      this.#blocks.push(this.#pose, this.#bones, this.#verts);
    } catch (e) {
      this.#blocks.forEach((b) => heap.release(b));
      throw e;
    }
    rigCleanup?.register(this, { heap, blocks: this.#blocks }, this);
  }

  /** Releases the rig's memory; the rig cannot be used afterwards. */
  dispose() {
    if (!this.#blocks) return;
    rigCleanup?.unregister(this);
    this.#blocks.forEach((b) => this.#heap.release(b));
    this.#blocks = null;
  }

  /** Rest positions of the 18 source joints (the blob's source_rest): 54 floats. */
  get sourceRest() {
    return this.#rest.slice();
  }

  /** The source skeleton standing at this rig's rest: 216 floats, joint j an
   * identity rotation with translation source_rest[j]. Posed with it, every
   * bone sits at its rest transform (the root displacement is zero). */
  restPose() {
    const pose = new Float32Array(SOURCE_POSE_FLOATS);
    for (let j = 0; j < 18; ++j) {
      const r = this.#rest.subarray(3 * j, 3 * j + 3);
      pose.set([1, 0, 0, r[0], 0, 1, 0, r[1], 0, 0, 1, r[2]], 12 * j);
    }
    return pose;
  }

  #live() {
    if (!this.#blocks) throw new Error('the rig was disposed');
  }

  #sourcePose(pose) {
    floatsOf(pose, 'sourcePose', SOURCE_POSE_FLOATS);
    this.#heap.f32(this.#pose, SOURCE_POSE_FLOATS).set(pose);
  }

  #floatsOut(array, what) {
    if (array === undefined) return undefined;
    return floatsOf(array, what);
  }

  /**
   * World Mat34 of every bone (12 floats each, bone order) for a source pose of
   * 216 floats. `bones` (optional) receives them; shorter than 12*boneCount it
   * gets ZoravelError 15, like a short capacity in C. Throws ZoravelError 15 or
   * 16 (a source value not finite) with `bones` untouched.
   */
  pose(sourcePose, { flags = 0, bones } = {}) {
    this.#live();
    integer(flags, 'flags', ...INT32);
    bones = this.#floatsOut(bones, 'bones') ?? new Float32Array(this.boneCount * 12);
    this.#sourcePose(sourcePose);
    const capacity = Math.min(bones.length, this.boneCount * 12);
    const st = this.#zrv.exports.zrv_pose(this.#blob, this.#length, this.#pose, flags, this.#bones, capacity);
    if (st !== 0) throw new ZoravelError(st, 'pose');
    bones.set(this.#heap.f32(this.#bones, this.boneCount * 12));
    return bones;
  }

  /**
   * Poses the bones and skins every vertex: { bones, verts }, 12 floats per
   * bone and 6 per vertex (position, unit normal). `bones` and `verts`
   * (optional) receive them; too short, they get ZoravelError 15. Throws
   * ZoravelError 15 or 16 with both untouched. On 17 (a skinned value not
   * finite) they hold what the library wrote, as in C: every bone, every
   * earlier vertex and the failing vertex's values before the bad one; the
   * error's `written` is that count of floats of `verts`.
   */
  evaluate(sourcePose, { flags = 0, bones, verts } = {}) {
    this.#live();
    integer(flags, 'flags', ...INT32);
    bones = this.#floatsOut(bones, 'bones') ?? new Float32Array(this.boneCount * 12);
    verts = this.#floatsOut(verts, 'verts') ?? new Float32Array(this.vertexCount * 6);
    this.#sourcePose(sourcePose);
    const nb = this.boneCount * 12, nv = this.vertexCount * 6;
    const call = () => this.#zrv.exports.zrv_evaluate(this.#blob, this.#length, this.#pose, flags,
      this.#bones, Math.min(bones.length, nb), this.#verts, Math.min(verts.length, nv));
    let st = call();
    if (st === 17) {
      // Which floats were written: run again over a vertex buffer filled with
      // a NaN pattern (the library stores finite values only), same result.
      const scratch = this.#heap.i32(this.#verts, nv);
      scratch.fill(0x7fc00000);
      st = call();
      let written = 0;
      const f = this.#heap.f32(this.#verts, nv);
      while (written < nv && Number.isFinite(f[written])) ++written;
      bones.set(this.#heap.f32(this.#bones, nb));
      verts.set(f.subarray(0, written));
      const error = new ZoravelError(st, 'evaluate');
      error.written = written;
      throw error;
    }
    if (st !== 0) throw new ZoravelError(st, 'evaluate');
    bones.set(this.#heap.f32(this.#bones, nb));
    verts.set(this.#heap.f32(this.#verts, nv));
    return { bones, verts };
  }

  /**
   * The smoothed fixed-point web anchor at the bone driven by source joint 5
   * (selector 5, 6) or 10 (10, 11), from this rig's posed `bones` (as pose()
   * returns them), `fixedMatrix` (Int16Array(9) or 9 integers, 4096 = 1.0),
   * `origin` and `previous` (Int32Array(3) or 3 integers) and `mirror` (0 or 1):
   * an Int32Array(3), or written into `out`. Throws ZoravelError 20..24 with
   * `out` untouched.
   */
  webTarget({ bones, selector, fixedMatrix, origin, previous, mirror = 0 }, out) {
    this.#live();
    floatsOf(bones, 'bones');
    integer(selector, 'selector', ...INT32);
    integer(mirror, 'mirror', ...UINT32);
    const fm = intsOf(fixedMatrix, 'fixedMatrix', Int16Array, 9);
    const o = intsOf(origin, 'origin', Int32Array, 3);
    const p = intsOf(previous, 'previous', Int32Array, 3);
    if (out === undefined) out = new Int32Array(3);
    else if (!(out instanceof Int32Array)) throw new TypeError('out must be an Int32Array');
    else if (out.length < 3) throw new RangeError('out must hold 3 values');
    const heap = this.#heap;
    const nb = Math.min(bones.length, this.boneCount * 12);
    const at = heap.alloc(nb * 4 + 20 + 36);
    try {
      const fmAt = at + nb * 4, vecAt = fmAt + 20; // FixedMatrix3 is 18 bytes
      heap.f32(at, nb).set(bones.subarray(0, nb));
      new Int16Array(heap.memory.buffer, fmAt, 9).set(fm);
      heap.i32(vecAt, 3).set(o);
      heap.i32(vecAt + 12, 3).set(p);
      const st = this.#zrv.exports.zrv_web_target(this.#blob, this.#length, at, nb, selector, fmAt,
        vecAt, vecAt + 12, mirror, vecAt + 24);
      if (st !== 0) throw new ZoravelError(st, 'webTarget');
      out.set(heap.i32(vecAt + 24, 3));
      return out;
    } finally {
      heap.release(at);
    }
  }
}

// `using rig = zrv.loadRig(blob)` disposes the rig at the end of the block,
// where the engine knows explicit resource management.
if (typeof Symbol.dispose === 'symbol') Rig.prototype[Symbol.dispose] = Rig.prototype.dispose;

// ---------------------------------------------------------------------------
// Source poses and motion files.

/** Names of the 18 source joints, index = joint number. */
export const SOURCE_JOINT_NAMES = Object.freeze([
  'pelvis', 'chest', 'right clavicle', 'right upper arm', 'right forearm', 'right hand',
  'neck', 'left clavicle', 'left upper arm', 'left forearm', 'left hand', 'head',
  'right thigh', 'right shin', 'right foot', 'left thigh', 'left shin', 'left foot']);
/** Joint numbers by name: SourceJoint.RIGHT_HAND is 5. */
export const SourceJoint = Object.freeze(Object.fromEntries(
  SOURCE_JOINT_NAMES.map((n, j) => [n.toUpperCase().replace(/ /g, '_'), j])));
/** Parent of each source joint in the source skeleton (-1 for the pelvis). */
export const SOURCE_PARENT = Object.freeze([-1, 0, 1, 2, 3, 4, 1, 1, 7, 8, 9, 6, 0, 12, 13, 0, 15, 16]);

// ---------------------------------------------------------------------------
// The motion core: zoravel_motion.wasm beside this file, the same module
// (include/zoravel_motion.h) that zrv and the Python package call natively,
// so a motion means the same bits in every host. Loaded once when the
// package is imported; its calls are synchronous. What follows is argument
// checking, copying into and out of its memory, and the refusals in words.

const core = await coreModule();

async function coreModule() {
  const url = new URL('./zoravel_motion.wasm', import.meta.url);
  let exports;
  try {
    exports = (await WebAssembly.instantiate(await bytesFromUrl(url), {})).instance.exports;
  } catch (e) {
    throw new Error(`cannot load the motion core ${url}: ${e.message}`);
  }
  if (exports.zrvm_revision() >>> 0 !== 0x10000)
    throw new Error(`the motion core's interface revision is 0x${(exports.zrvm_revision() >>> 0).toString(16)}, expected 0x10000`);
  return exports;
}

// Space for one call at the core's heap base: byte offsets of regions of the
// given sizes (8-byte aligned), the memory grown to hold them.
function coreSpace(...sizes) {
  let at = Math.ceil(core.__heap_base.value / 8) * 8;
  const offsets = sizes.map((n) => { const o = at; at += Math.ceil(n / 8) * 8; return o; });
  const short = at - core.memory.buffer.byteLength;
  if (short > 0) {
    try {
      core.memory.grow(Math.ceil(short / PAGE));
    } catch {
      throw new RangeError(`cannot grow the motion core's memory by ${Math.ceil(short / PAGE)} pages`);
    }
  }
  return offsets;
}
const f32At = (at, n) => new Float32Array(core.memory.buffer, at, n);
const f64At = (at, n) => new Float64Array(core.memory.buffer, at, n);

/** The joint each source joint's segment runs to (-1: hands, feet, head). */
export const SEGMENT_TARGET = Object.freeze(Array.from({ length: 18 }, (_, j) => core.zrvm_segment_target(j)));

function checkRest(rest) {
  if (!rest || rest.length !== 54) throw new RangeError('rest must hold 54 numbers (18 joints x, y, z)');
}

function checkBuilderArgs(rest, quats, root) {
  checkRest(rest);
  if (!quats || quats.length !== 72) throw new RangeError('rotations must hold 72 numbers (18 quaternions x, y, z, w)');
  if (!root || root.length !== 3) throw new RangeError('root must hold 3 numbers');
}

function poseOut(out) {
  if (out === undefined) return new Float32Array(SOURCE_POSE_FLOATS);
  return floatsOf(out, 'out', SOURCE_POSE_FLOATS);
}

// A source pose from one of the core's builders, `rotations` given as f64.
function corePose(call, rest, rotations, root, out) {
  out = poseOut(out);
  const [r, q, o, p] = coreSpace(216, 8 * rotations.length, 24, 864);
  f32At(r, 54).set(rest);
  f64At(q, rotations.length).set(rotations);
  f64At(o, 3).set(root);
  const st = call(r, q, o, p);
  if (st === 2) throw new RangeError('a quaternion is not a rotation (length 0) or a value is not finite');
  if (st !== 0) throw new RangeError(`the motion core refused the arguments (status ${st})`);
  out.set(f32At(p, 216));
  return out;
}

/**
 * A source pose (216 floats) from each joint's rotation relative to its parent
 * joint (`local`: 72 numbers, quaternions x, y, z, w in joint order; joint 0's
 * is its world rotation) and where joint 0 stands (`root`, 3 numbers).
 * `rest` is the rig's sourceRest. Identity rotations and root = rest of joint
 * 0 give the skeleton at rest. Joints other than 0 get their positions by
 * forward kinematics along SOURCE_PARENT (the library reads only joint 0's).
 */
export function poseFromLocal(rest, local, root, out) {
  checkBuilderArgs(rest, local, root);
  return corePose(core.zrvm_pose_from_local, rest, local, root, out);
}

/** The same from world rotations (72 numbers, quaternions x, y, z, w). */
export function poseFromWorld(rest, world, root, out) {
  checkBuilderArgs(rest, world, root);
  return corePose(core.zrvm_pose_from_world, rest, world, root, out);
}

/**
 * A motion frame (216 floats, as readMotion's frame(i)) played on a rig whose
 * source skeleton rests at `rest` (its sourceRest): the source pose its
 * pose() and evaluate() take.
 */
export function playFrame(rest, frame, out) {
  checkRest(rest);
  floatsOf(frame, 'frame', SOURCE_POSE_FLOATS);
  out = poseOut(out);
  const [rig, f, p] = coreSpace(224, 864, 864);
  new Uint32Array(core.memory.buffer, rig, 2).set([224, 0]); // ZrvmRig: size, flags, source_rest
  f32At(rig + 8, 54).set(rest);
  f32At(f, 216).set(frame);
  const st = core.zrvm_play_frame(rig, f, SOURCE_POSE_FLOATS, p);
  if (st === 2) throw new RangeError('a rest or frame value is not finite');
  if (st !== 0) throw new RangeError(`the motion core refused the arguments (status ${st})`);
  out.set(f32At(p, 216));
  return out;
}

// ---------------------------------------------------------------------------
// The recipe: a source pose from a host skeleton's own pose (docs/motion.md
// and include/zoravel_motion.h give the meaning). A frame gives each source
// joint's world rotation relative to the source skeleton's rest; a host whose
// rest differs (a T-pose against the arms-down source) aligns it per segment.

// The host as the core's ZrvmHost (has, has_end, pos[54], end[54]) at `at`.
function writeHost(host, at) {
  if (!host || !Array.isArray(host.joints) || host.joints.length !== 18)
    throw new RangeError('host.joints must list 18 entries: [x, y, z] or null');
  const point = (p, what) => {
    if (p === null || p === undefined) return null;
    if (p.length !== 3 || ![0, 1, 2].every((k) => Number.isFinite(p[k]))) throw new RangeError(`${what} must be [x, y, z] or null`);
    return p;
  };
  let has = 0, hasEnd = 0;
  const pos = f64At(at + 8, 54), end = f64At(at + 440, 54);
  pos.fill(0), end.fill(0);
  for (let j = 0; j < 18; ++j) {
    const p = point(host.joints[j], `host.joints[${j}]`), e = point(host.ends?.[j], `host.ends[${j}]`);
    if (p) has |= 1 << j, pos.set([p[0], p[1], p[2]], 3 * j);
    if (e) hasEnd |= 1 << j, end.set([e[0], e[1], e[2]], 3 * j);
  }
  new Uint32Array(core.memory.buffer, at, 2).set([has, hasEnd]);
}
const HOST_BYTES = 872;

/**
 * The rest alignment of a host skeleton: for each source joint the shortest
 * turn (row-major 3x3) from the source's rest direction of its segment onto
 * the host's, its parent's where the host gives it none. `host` is
 * { joints: 18 × ([x, y, z] | null), ends?: 18 × ([x, y, z] | null) }: where
 * the host's joints stand at rest in source axes (x left, y up, z forward),
 * and for hands, feet and head a point further along (middle finger, toe,
 * head top). `rest` is the rig's sourceRest.
 */
export function restAlignment(rest, host) {
  checkRest(rest);
  const [r, h, a] = coreSpace(216, HOST_BYTES, 8 * 162);
  writeHost(host, h);
  f32At(r, 54).set(rest);
  const st = core.zrvm_rest_alignment(r, h, a);
  if (st !== 0) throw new RangeError(st === 2 ? 'rest holds a value that is not finite' : `the motion core refused the host (status ${st})`);
  const align = f64At(a, 162);
  return Array.from({ length: 18 }, (_, j) => Array.from(align.subarray(9 * j, 9 * j + 9)));
}

/**
 * A source pose (216 floats) from the host's own pose: `turns` holds each
 * joint's world rotation relative to the host's rest, in source axes (72
 * numbers, quaternions x, y, z, w; read where host.joints[j] is given), `now`
 * optionally where the host's joints stand now (18 × [x, y, z] or null; then
 * each segment is brought onto the host's own, whatever joints lie between),
 * `root` where joint 0 stands. A joint the host lacks turns with its parent.
 */
export function poseFromBody(rest, host, turns, now, root, out) {
  checkRest(rest);
  if (!turns || turns.length !== 72) throw new RangeError('turns must hold 72 numbers (18 quaternions x, y, z, w)');
  if (!root || root.length !== 3) throw new RangeError('root must hold 3 numbers');
  if (now && now.length !== 18) throw new RangeError('now must list 18 entries: [x, y, z] or null');
  out = poseOut(out);
  const [r, h, t, n, o, p] = coreSpace(216, HOST_BYTES, 8 * 72, 8 * 54, 24, 864);
  writeHost(host, h);
  f32At(r, 54).set(rest);
  f64At(t, 72).set(turns);
  if (now) {
    const at = f64At(n, 54);
    for (let j = 0; j < 18; ++j) at.set(now[j] ? [now[j][0], now[j][1], now[j][2]] : [0, 0, 0], 3 * j);
  }
  f64At(o, 3).set(root);
  const st = core.zrvm_pose_from_body(r, h, t, 72, now ? n : 0, o, p);
  if (st === 2) throw new RangeError('a turn is not a rotation (length 0) or a value is not finite');
  if (st !== 0) throw new RangeError(`the motion core refused the arguments (status ${st})`);
  out.set(f32At(p, 216));
  return out;
}

// ---------------------------------------------------------------------------
// The motion file (include/zoravel_motion.h documents it): "ZRVA", version 2,
// frame count, frames per second, 216 floats per frame, a reserved 0; then the frames.
export const MOTION_HEADER_SIZE = 24;
export const MOTION_VERSION = 2;
export const MAX_MOTION_FRAMES = 108000;

/** Thrown by readMotion for a file that is not a usable motion, or (`kind`
 * set) for bytes of another kind, which the message names. */
export class MotionError extends Error {
  constructor(why, kind = false) {
    super(kind ? why : `not a usable motion file: ${why}`);
    this.name = 'MotionError';
  }
}

// The core's refusal of `b` in words; `info` is its ZrvmMotionInfo.
function motionFault(st, info, b) {
  const u32 = (at) => info.getUint32(at, true);
  const where = `frame ${u32(20)} joint ${u32(24)}: `;
  switch (st) {
    case 3: return `${b.length} bytes, shorter than the ${MOTION_HEADER_SIZE}-byte header`;
    case 4: return 'it does not start with ZRVA';
    case 5: return 'version 1: made by an older zrv motion; make it again';
    case 6: return `version ${u32(16)}, this reader knows ${MOTION_VERSION}`;
    case 7: return `${u32(16)} floats per frame, not 216`;
    case 8: return 'the reserved word is not 0';
    case 9: return `frame count ${u32(16)} is not within 1..${MAX_MOTION_FRAMES}`;
    case 10: return `frame rate ${fpsText(info.getFloat32(4, true))} is not within (0, 1000] frames per second`;
    case 11: {
      const want = Number(info.getBigUint64(8, true));
      return `${b.length} bytes where ${u32(0)} frames take ${want}${b.length < want ? ' (truncated)' : ' (trailing bytes)'}`;
    }
    case 12: return `${where}a value is not finite`;
    case 13: return `${where}rotation block is not a rotation (|R R^T - I| ${info.getFloat64(32, true).toPrecision(3)}, `
      + `determinant ${info.getFloat64(40, true).toPrecision(3)})`;
    default: return `status ${st}`;
  }
}

/**
 * Decodes a motion file: { fps, frameCount, poses, frame(i) }, `poses` all
 * frames back to back (216 floats each), frame(i) a view of one. Throws a
 * MotionError naming the first fault (size, header, a value that is not
 * finite, a rotation block that is not a rotation); reads nothing past the bytes.
 */
export function readMotion(bytes) {
  const b = bytesOf(bytes, 'motion');
  let [info, data] = coreSpace(48, Math.min(b.length, MOTION_HEADER_SIZE));
  new Uint8Array(core.memory.buffer, data, Math.min(b.length, MOTION_HEADER_SIZE)).set(b.subarray(0, MOTION_HEADER_SIZE));
  let st = core.zrvm_motion_header(data, BigInt(Math.min(b.length, MOTION_HEADER_SIZE)), info);
  let view = new DataView(core.memory.buffer, info, 48);
  if (st === 4) {
    const wrong = wrongKind(b, 'motion');
    if (wrong) throw new MotionError(wrong, true);
  }
  if (st === 0 && b.length === Number(view.getBigUint64(8, true))) {
    // The header is sound and the size right: the whole file, every value.
    const frames = view.getUint32(0, true);
    let poses;
    [info, data, poses] = coreSpace(48, b.length, 4 * frames * SOURCE_POSE_FLOATS);
    new Uint8Array(core.memory.buffer, data, b.length).set(b);
    st = core.zrvm_motion_read(data, BigInt(b.length), poses, BigInt(frames * SOURCE_POSE_FLOATS), info);
    view = new DataView(core.memory.buffer, info, 48);
    if (st === 0) {
      const all = f32At(poses, frames * SOURCE_POSE_FLOATS).slice();
      return {
        fps: view.getFloat32(4, true),
        frameCount: frames,
        poses: all,
        frame: (i) => all.subarray(i * SOURCE_POSE_FLOATS, (i + 1) * SOURCE_POSE_FLOATS),
      };
    }
  } else if (st === 0) {
    st = 11;
  }
  throw new MotionError(motionFault(st, view, b));
}

/**
 * The motion file of `poses` (frames of 216 floats back to back, as
 * readMotion's poses) at `fps` frames per second: a Uint8Array. Throws a
 * MotionError naming the first fault (frame count, frame rate, frame and
 * joint of a value that is not finite or a block that is not a rotation).
 */
export function writeMotion(poses, fps) {
  floatsOf(poses, 'poses');
  if (poses.length === 0 || poses.length % SOURCE_POSE_FLOATS !== 0)
    throw new MotionError('a motion holds whole frames of 216 floats, at least one');
  if (typeof fps !== 'number') throw new TypeError('fps must be a number');
  const frames = poses.length / SOURCE_POSE_FLOATS;
  if (frames > MAX_MOTION_FRAMES) throw new MotionError(`${frames} frames, more than the ${MAX_MOTION_FRAMES} allowed`);
  const size = MOTION_HEADER_SIZE + 4 * poses.length;
  const [info, p, file] = coreSpace(48, 4 * poses.length, size);
  f32At(p, poses.length).set(poses);
  const st = core.zrvm_motion_write(p, frames, fps, file, BigInt(size), info);
  if (st !== 0) throw new MotionError(`refusing to write the motion: ${motionFault(st, new DataView(core.memory.buffer, info, 48), poses)}`, true);
  return new Uint8Array(core.memory.buffer, file, size).slice();
}
