// The package through its public interface, on hand-worked cases: every
// export, status precedence, outputs untouched on failure, argument checks,
// memory management across rigs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  load, simdSupported, Flags, Status, statusName, statusMeaning, ZoravelError, ABI_REVISION,
} from '../index.js';
import { rigBlob, sourcePose, largestRig, mat34, translation, I33, I34 } from '../fixtures/rig_blob.mjs';

const zrv = await load();
const QUARTER_Z = [0, -1, 0, 1, 0, 0, 0, 0, 1]; // rows (0,-1,0), (1,0,0), (0,0,1)
const QUARTER_X = [1, 0, 0, 0, 0, -1, 0, 1, 0];

// Asserts that fn throws a ZoravelError with this status.
function throwsStatus(fn, status) {
  assert.throws(fn, (e) => e instanceof ZoravelError && e.status === status && e.statusName === statusName(status),
    `expected ZoravelError ${status}`);
}
// A Float32Array filled with a recognisable pattern, and a check it kept it.
const sentinel = (n) => new Float32Array(n).fill(-7.25);
const untouched = (a) => a.every((x) => x === -7.25);

// Two bones: a parentless root at (1, 2, 3) and a child 0.5 above it.
const chain = (extra = {}) => rigBlob({
  sourceScale: 2,
  bones: [
    { restWorld: translation(1, 2, 3), ...extra.root },
    { parent: 0, restLocal: translation(0, 0.5, 0) },
  ],
  vertices: [{ position: [0, 0, 0] }],
});

test('status names and meanings agree with the C header and the kit', () => {
  const header = readFileSync(new URL('../../include/zoravel.h', import.meta.url), 'utf8');
  const fromHeader = [...header.matchAll(/^\s+(ZRV_[A-Z0-9_]+) = (\d+),?\s/gm)];
  assert.equal(fromHeader.length, 25);
  for (const [, name, code] of fromHeader) {
    assert.equal(statusName(Number(code)), name);
    assert.equal(Status[name.slice(4)], Number(code));
  }
  const kit = readFileSync(new URL('../../kit/status_names.c', import.meta.url), 'utf8');
  const meanings = [...kit.matchAll(/\{"(ZRV_[A-Z0-9_]+)", "((?:[^"\\]|\\.)*)"\}/g)];
  assert.equal(meanings.length, 25);
  meanings.forEach(([, name, meaning], code) => {
    assert.equal(statusName(code), name);
    assert.equal(statusMeaning(code), meaning.replace(/\\(.)/g, '$1'));
  });
  assert.equal(statusName(25), 'unknown');
  assert.match(statusMeaning(2, 'toPart'), /determinant/);
  assert.match(statusMeaning(2, 'webSegment'), /32 bits/);
});

test('abi and validate', () => {
  assert.equal(zrv.abi(), ABI_REVISION);
  const good = chain();
  assert.equal(zrv.validate(good), 0);
  assert.equal(zrv.validate(good.buffer), 0);
  assert.equal(zrv.validate(new DataView(good.buffer)), 0);
  const cases = [
    ['length 279', good.subarray(0, 279), Status.ERR_HEADER],
    ['trailing byte', Uint8Array.from([...good, 0]), Status.ERR_HEADER],
    ['bad magic', Uint8Array.from(good, (b, i) => (i === 0 ? 0x41 : b)), Status.ERR_HEADER],
    ['scale 9', rigBlob({ sourceScale: 9, bones: [{}], vertices: [{}] }), Status.ERR_SOURCE_SCALE],
    ['parent of bone 0', rigBlob({ bones: [{ parent: 0 }], vertices: [{}] }), Status.ERR_BONE_LINK],
    ['weight sum 0.5', rigBlob({ bones: [{}], vertices: [{ weights: [[0, 0.5]] }] }), Status.ERR_WEIGHT_SUM],
    ['part index', rigBlob({ bones: [{}], vertices: [{}], parts: [[1]] }), Status.ERR_PART_INDEX],
    ['v3 part count 18 is refused', rigBlob({ version: 3, bones: [{}], vertices: [{}] }).map(
      (b, i) => (i === 280 ? 18 : b)), Status.ERR_V3_LAYOUT],
    // Precedence: scale (18) is tested before counts (2).
    ['scale before counts', rigBlob({ sourceScale: 0, bones: [{}], vertices: [{}] }).map(
      (b, i) => (i === 12 ? 0 : b)), Status.ERR_SOURCE_SCALE],
  ];
  for (const [what, blob, status] of cases) {
    assert.equal(zrv.validate(blob), status, what);
    throwsStatus(() => zrv.loadRig(blob), status);
  }
});

test('pose: worked examples', () => {
  const cases = [
    ['root follows joint 0 times the scale', chain(), [1, 1, 1], 0,
      [translation(3, 4, 5), translation(3, 4.5, 5)]],
    ['joint 0 at rest', chain(), [0, 0, 0], 0, [translation(1, 2, 3), translation(1, 2.5, 3)]],
    ['corrections pass to the children', chain({ root: { correction: QUARTER_Z } }), [1, 1, 1], 0,
      [mat34(QUARTER_Z, [3, 4, 5]), mat34(QUARTER_Z, [2.5, 4, 5])]],
    ['skip correction', chain({ root: { correction: QUARTER_Z } }), [1, 1, 1], Flags.SKIP_CORRECTION,
      [translation(3, 4, 5), translation(3, 4.5, 5)]],
    ['other bits ignored', chain(), [1, 1, 1], 256, [translation(3, 4, 5), translation(3, 4.5, 5)]],
  ];
  for (const [what, blob, root, flags, want] of cases) {
    const rig = zrv.loadRig(blob);
    assert.deepEqual([...rig.pose(sourcePose(root), { flags })], want.flat(), what);
    rig.dispose();
  }
  // The source joint's rotation stands on the left of rest_world's.
  const driven = zrv.loadRig(rigBlob({ bones: [{ sourceJoint: 4, restWorld: mat34(QUARTER_Z) }], vertices: [{}] }));
  const bones = driven.pose(sourcePose([0, 0, 0], { 4: mat34(QUARTER_X) }));
  assert.deepEqual([...bones], mat34([0, -1, 0, 0, 0, -1, 1, 0, 0]));
  // Bind pose: the rigid inverse of inverse_bind, whatever the source pose.
  const bind = zrv.loadRig(rigBlob({ bones: [{ inverseBind: translation(-1, -2, -3) }], vertices: [{}] }));
  for (const flags of [Flags.BIND_POSE, Flags.BIND_POSE | Flags.SKIP_CORRECTION])
    assert.deepEqual([...bind.pose(sourcePose([5, 6, 7]), { flags })], translation(1, 2, 3));
  // At the rig's rest pose the root displacement is zero, whatever the scale.
  const rest = Array.from({ length: 18 }, (_, j) => [0.5 * j, 1 + j, -j]);
  const atRest = zrv.loadRig(rigBlob({ sourceScale: 2, sourceRest: rest, bones: [{ restWorld: translation(1, 2, 3) }],
    vertices: [{}] }));
  const restPose = atRest.restPose();
  assert.deepEqual([...restPose.subarray(12 * 7, 12 * 8)], mat34(I33, rest[7]));
  assert.deepEqual([...atRest.pose(restPose)], translation(1, 2, 3));
  atRest.dispose();
  driven.dispose();
  bind.dispose();
});

test('pose: statuses, precedence, outputs untouched on failure', () => {
  const rig = zrv.loadRig(chain());
  const nan = sourcePose([1, 1, 1]);
  nan[200] = NaN; // joint 16 drives no bone: still refused
  const cases = [
    ['non-finite source value', nan, 24, Status.ERR_POSE_VALUE],
    ['capacity one float short', sourcePose(), 23, Status.ERR_POSE_ARGS],
    ['short capacity before a bad pose', nan, 23, Status.ERR_POSE_ARGS],
  ];
  for (const [what, pose, n, status] of cases) {
    const bones = sentinel(n);
    throwsStatus(() => rig.pose(pose, { bones }), status);
    assert.ok(untouched(bones), what);
  }
  // Exactly 12 * bone_count is enough, and floats beyond it are left alone.
  const bones = sentinel(30);
  rig.pose(sourcePose([1, 1, 1]), { bones });
  assert.deepEqual([...bones.subarray(0, 24)], [...translation(3, 4, 5), ...translation(3, 4.5, 5)]);
  assert.ok(untouched(bones.subarray(24)));
  rig.dispose();
});

test('evaluate: worked examples', () => {
  const rig = zrv.loadRig(rigBlob({
    bones: [{ restWorld: translation(1, 2, 3), inverseBind: translation(-1, -2, -3) }],
    vertices: [
      { position: [-0, 1, 2], normal: [0, 0, 2] }, // identity skinning: -0 comes back as +0
      { position: [3, 4, 5], normal: [0, 0, 0] },  // a zero normal is not renormalised
      { position: [1, 1, 1], normal: [3, 0, 4], weights: [[0, 0.5], [0, 0.4999]] }, // sum 0.9999, not rescaled
    ],
  }));
  const { bones, verts } = rig.evaluate(sourcePose());
  assert.deepEqual([...bones], translation(1, 2, 3));
  const f = Math.fround;
  const sum = f(f(0.5) + f(0.4999)); // the weights' sum, each product exact here
  assert.deepEqual([...verts], [0, 1, 2, 0, 0, 1, 3, 4, 5, 0, 0, 0, sum, sum, sum, f(3 / 5), 0, f(4 / 5)]);
  assert.ok(Object.is(verts[0], 0));
  rig.dispose();
});

test('evaluate: statuses, precedence, partial output of status 17', () => {
  // Vertex 3's y overflows: 3e38 + 3e38 in single precision.
  const rig = zrv.loadRig(rigBlob({
    bones: [{ restWorld: translation(0, 3e38, 0), inverseBind: I34 }],
    vertices: [0, 1, 2, 3, 4].map((i) => ({ position: [i, i === 3 ? 3e38 : 0, 0] })),
  }));
  const nan = sourcePose();
  nan[5] = Infinity;
  const cases = [
    ['verts one float short', sourcePose(), 12, 29, Status.ERR_POSE_ARGS],
    ['short verts before a bad pose', nan, 12, 29, Status.ERR_POSE_ARGS],
    ['short bones', sourcePose(), 11, 30, Status.ERR_POSE_ARGS],
    ['bad pose', nan, 12, 30, Status.ERR_POSE_VALUE],
  ];
  for (const [what, pose, nb, nv, status] of cases) {
    const bones = sentinel(nb), verts = sentinel(nv);
    throwsStatus(() => rig.evaluate(pose, { bones, verts }), status);
    assert.ok(untouched(bones) && untouched(verts), what);
  }
  const bones = sentinel(12), verts = sentinel(32);
  let error;
  assert.throws(() => rig.evaluate(sourcePose(), { bones, verts }), (e) => (error = e).status === 17);
  assert.equal(error.written, 19);
  assert.deepEqual([...bones], translation(0, 3e38, 0).map(Math.fround));
  assert.deepEqual([...verts.subarray(0, 19)], [
    0, Math.fround(3e38), 0, 0, 0, 1, 1, Math.fround(3e38), 0, 0, 0, 1, 2, Math.fround(3e38), 0, 0, 0, 1, 3]);
  assert.ok(untouched(verts.subarray(19)));
  rig.dispose();
});

test('toPart: worked examples, statuses, outputs untouched on failure', () => {
  const quarter = new Float32Array(mat34(QUARTER_Z));
  const out = zrv.toPart(quarter, new Float32Array([0, 1, 0, 0, 1, 0]));
  assert.deepEqual([...out], [1, 0, 0, 1, 0, 0]);
  const moved = zrv.toPart(new Float32Array(translation(1, 2, 3)), new Float32Array([1, 2, 3, -0, 0, 1]));
  assert.deepEqual([...moved], [0, 0, 0, 0, 0, 1]);
  assert.ok(Object.is(moved[3], 0));
  // Caller NaNs pass through with status 0.
  const through = zrv.toPart(new Float32Array(I34), new Float32Array([NaN, 1, 2, 0, 0, 1]));
  assert.ok(Number.isNaN(through[0]));

  const scale = (s) => new Float32Array(mat34([s, 0, 0, 0, s, 0, 0, 0, s]));
  const cases = [
    ['determinant exactly 4', new Float32Array(mat34([4, 0, 0, 0, 1, 0, 0, 0, 1])), 1, 0],
    ['determinant exactly 0.25', new Float32Array(mat34([0.25, 0, 0, 0, 1, 0, 0, 0, 1])), 1, 0],
    ['uniform scale 1.6', scale(1.6), 1, 2],
    ['mirror', scale(-1), 1, 2],
    ['NaN in the rotation', new Float32Array(mat34([NaN, 0, 0, 0, 1, 0, 0, 0, 1])), 1, 2],
    ['count 0 still tests the determinant', scale(1.6), 0, 2],
    ['count above 4096 before the determinant', scale(1.6), 4097, 1],
    ['count 4096', scale(1), 4096, 0],
  ];
  for (const [what, matrix, count, status] of cases) {
    const input = new Float32Array(6 * Math.max(count, 1)).fill(0.5);
    const output = sentinel(6 * Math.max(count, 1));
    if (status) {
      throwsStatus(() => zrv.toPart(matrix, input, { count, output }), status);
      assert.ok(untouched(output), what);
    } else {
      zrv.toPart(matrix, input, { count, output });
      assert.equal(untouched(output), count === 0, what);
    }
  }
});

test('webTarget and webSegment: worked examples, statuses, outputs untouched', () => {
  const rig = zrv.loadRig(rigBlob({ bones: [{}, { parent: 0, sourceJoint: 5 }], vertices: [{}] }));
  const bones = new Float32Array([...I34, ...translation(0.5, 0.25, -1)]);
  const args = { bones, selector: 5, fixedMatrix: [4096, 0, 0, 0, 4096, 0, 0, 0, 4096], origin: [1, 2, 3],
    previous: [0, 0, 0] };
  assert.deepEqual([...rig.webTarget(args)], [384, 576, 512]);
  assert.deepEqual([...rig.webTarget({ ...args, mirror: 1 })], [128, 576, 512]);
  assert.deepEqual([...rig.webTarget({ ...args, previous: new Int32Array([6144, 9216, 8192]) })], [6144, 9216, 8192]);
  const cases = [
    ['selector 7', { ...args, selector: 7 }, Status.ERR_WEB_SELECTOR],
    ['no bone driven by joint 10', { ...args, selector: 10 }, Status.ERR_WEB_ANCHOR_BONE],
    ['mirror 2', { ...args, mirror: 2 }, Status.ERR_WEB_ARGS],
    ['short bones before the selector', { ...args, bones: bones.subarray(0, 23), selector: 7 }, Status.ERR_WEB_ARGS],
    ['anchor out of range', { ...args, previous: [2147483646, 0, 0], origin: [524288, 2, 3] }, Status.ERR_WEB_RANGE],
  ];
  for (const [what, a, status] of cases) {
    const out = new Int32Array([-9, -9, -9]);
    throwsStatus(() => rig.webTarget(a, out), status);
    assert.deepEqual([...out], [-9, -9, -9], what);
  }
  rig.dispose();

  assert.deepEqual([...zrv.webSegment([0, 0, 0], [0, 0, 0], [0, 0, 0], [10, -10, 3], 1, 4)], [3, -3, 1, 5, -5, 2]);
  const out = new Int32Array(6).fill(-9);
  throwsStatus(() => zrv.webSegment([0, 0, 0], [2147483647, 0, 0], [0, 0, 0], [2, 0, 0], 0, 2, out), 2);
  throwsStatus(() => zrv.webSegment([0, 0, 0], [0, 0, 0], [0, 0, 0], [1, 1, 1], 4, 4, out), 1);
  throwsStatus(() => zrv.webSegment([0, 0, 0], [0, 0, 0], [0, 0, 0], [1, 1, 1], 0, 4097, out), 1);
  assert.ok(out.every((x) => x === -9));
});

test('wrong types and sizes are refused before the module is called', () => {
  const rig = zrv.loadRig(chain());
  const pose = sourcePose();
  const m = new Float32Array(I34);
  const cases = [
    ['blob as a string', () => zrv.loadRig('ZRV2'), TypeError],
    ['blob as numbers', () => zrv.validate([90, 82, 86, 50]), TypeError],
    ['blob as floats', () => zrv.validate(new Float32Array(80)), TypeError],
    ['pose as an array', () => rig.pose([...pose]), TypeError],
    ['pose of 215 floats', () => rig.pose(pose.subarray(0, 215)), RangeError],
    ['pose of 217 floats', () => rig.evaluate(new Float32Array(217)), RangeError],
    ['flags not an integer', () => rig.pose(pose, { flags: 1.5 }), TypeError],
    ['bones as Float64Array', () => rig.pose(pose, { bones: new Float64Array(24) }), TypeError],
    ['count beyond the input', () => zrv.toPart(m, new Float32Array(12), { count: 3 }), RangeError],
    ['count beyond the output', () => zrv.toPart(m, new Float32Array(12), { output: new Float32Array(6) }), RangeError],
    ['input not whole vertices', () => zrv.toPart(m, new Float32Array(7)), RangeError],
    ['matrix of 9 floats', () => zrv.toPart(new Float32Array(9), new Float32Array(6)), RangeError],
    ['negative count', () => zrv.toPart(m, new Float32Array(6), { count: -1 }), RangeError],
    ['vector of two', () => zrv.webSegment([0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], 0, 1), RangeError],
    ['vector beyond 32 bits', () => zrv.webSegment([2 ** 31, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], 0, 1), RangeError],
    ['fraction in a vector', () => zrv.webSegment([0.5, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], 0, 1), TypeError],
    ['fixed matrix beyond 16 bits', () => rig.webTarget({ bones: new Float32Array(24), selector: 5,
      fixedMatrix: [40000, 0, 0, 0, 0, 0, 0, 0, 0], origin: [0, 0, 0], previous: [0, 0, 0] }), RangeError],
  ];
  for (const [what, fn, type] of cases) assert.throws(fn, type, what);
  rig.dispose();
  assert.throws(() => rig.pose(pose), /disposed/);
});

test('a rig larger than the initial memory, and two rigs used alternately', async () => {
  const own = await load();
  const initial = own.memory.buffer.byteLength;
  const big = largestRig();
  assert.ok(big.length > initial);
  const a = own.loadRig(big);
  const b = own.loadRig(chain());
  assert.ok(own.memory.buffer.byteLength >= big.length);
  // Bind pose with translation-only inverse binds: the skinned mesh is the rest mesh.
  const view = new DataView(big.buffer);
  const rest = (i, k) => view.getFloat32(296 + 256 * 196 + 32 * i + 4 * k, true);
  const expectB = [...translation(3, 4, 5), ...translation(3, 4.5, 5)];
  for (let round = 0; round < 3; ++round) {
    const { verts } = a.evaluate(sourcePose([round, 0, 0]), { flags: Flags.BIND_POSE });
    for (const i of [0, 1, 4095, 8191]) {
      for (let k = 0; k < 3; ++k) assert.ok(Math.abs(verts[6 * i + k] - rest(i, k)) < 1e-6, `vertex ${i}`);
    }
    assert.deepEqual([...b.pose(sourcePose([1, 1, 1]))], expectB);
  }
  // The same frame in a fresh instance, rig alone: the same bits.
  const alone = await load();
  const c = alone.loadRig(big);
  const pose = sourcePose([0.25, 0.5, -1], { 3: mat34(QUARTER_X), 7: mat34(QUARTER_Z) });
  const x = a.evaluate(pose), y = c.evaluate(pose);
  b.evaluate(sourcePose());
  const z = a.evaluate(pose);
  for (const r of [x, z]) {
    assert.deepEqual(new Uint32Array(r.verts.buffer), new Uint32Array(y.verts.buffer));
    assert.deepEqual(new Uint32Array(r.bones.buffer), new Uint32Array(y.bones.buffer));
  }
  a.dispose(), b.dispose(), c.dispose();
  assert.equal(own.heap.inUse, 0);
});

test('many rigs: memory is reused, nothing is leaked', async () => {
  const own = await load();
  const sizes = [1, 300, 17, 4096, 2, 2500];
  const blobs = sizes.map((n) => rigBlob({ bones: [{}], vertices: Array.from({ length: n }, () => ({})) }));
  const live = [];
  let high = 0;
  for (let k = 0; k < 300; ++k) {
    live.push(own.loadRig(blobs[k % blobs.length]));
    if (live.length > 3) live.splice((k * 7) % live.length, 1)[0].dispose();
    live[live.length - 1].evaluate(sourcePose());
    if (k === 30) high = own.memory.buffer.byteLength;
  }
  // After the first rounds the memory stops growing: freed blocks are reused.
  assert.equal(own.memory.buffer.byteLength, high);
  live.forEach((r) => r.dispose());
  assert.equal(own.heap.inUse, 0);
  // One-off calls return what they borrow, also when they fail.
  assert.throws(() => own.toPart(new Float32Array(12), new Float32Array(6)), ZoravelError);
  own.webSegment([0, 0, 0], [0, 0, 0], [0, 0, 0], [1, 2, 3], 0, 1);
  own.validate(blobs[0]);
  assert.equal(own.heap.inUse, 0);
});

test('the SIMD and the baseline module return the same bits', async () => {
  assert.ok(simdSupported(), 'Node has the SIMD instructions');
  const simd = await load(), baseline = await load(undefined, { baseline: true });
  const big = largestRig();
  const a = simd.loadRig(big), b = baseline.loadRig(big);
  for (const pose of [sourcePose([0.25, 0.5, -1], { 3: mat34(QUARTER_X), 7: mat34(QUARTER_Z) }),
    sourcePose([3e37, 0, 0])]) {
    const x = a.evaluate(pose, { flags: 0 }), y = b.evaluate(pose, { flags: 0 });
    assert.deepEqual(new Uint32Array(x.verts.buffer), new Uint32Array(y.verts.buffer));
    assert.deepEqual(new Uint32Array(x.bones.buffer), new Uint32Array(y.bones.buffer));
  }
  const input = new Float32Array(6 * 4096).map((_, i) => Math.sin(i) * 100);
  const m = new Float32Array(mat34([0.8, -0.6, 0, 0.6, 0.8, 0, 0, 0, 1.25], [1, 2, 3]));
  assert.deepEqual(new Uint32Array(simd.toPart(m, input).buffer), new Uint32Array(baseline.toPart(m, input).buffer));
});
