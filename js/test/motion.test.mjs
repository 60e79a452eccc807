// Motion files, pose builders and the drawing data of a Rig in the package:
// the reader takes the kit's shipped sample walk and refuses hand-made bad
// files with one message; the builders place joints as hand-worked; a Rig
// hands out the vertices, triangles, parts and bones the blob holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  load, readMotion, MotionError, poseFromLocal, poseFromWorld, poseFromBody, restAlignment, SOURCE_JOINT_NAMES, SourceJoint,
  SOURCE_PARENT,
} from '../index.js';
import { rigBlob, translation } from '../fixtures/rig_blob.mjs';

const walkBytes = new Uint8Array(readFileSync(new URL('../../tools/data/sample_walk.zrvm', import.meta.url)));

test('the shipped sample walk reads as 43 frames at 30 per second of proper rotations', () => {
  const m = readMotion(walkBytes);
  assert.equal(m.frameCount, 43);
  assert.equal(m.fps, 30);
  assert.equal(m.poses.length, 43 * 216);
  // Frame 42 is 1.4 s in: the walk has stopped 0.9 m along +z from the pelvis's rest (0.98 m up).
  const last = m.frame(42);
  assert.ok(Math.abs(last[11] - 0.9) < 0.01, `pelvis z ${last[11]}`);
  assert.equal(m.frame(0)[7], new DataView(walkBytes.buffer, walkBytes.byteOffset).getFloat32(24 + 28, true));
});

test('bad motion files: one message each, nothing returned', () => {
  const spoil = (f) => { const b = walkBytes.slice(); f(new DataView(b.buffer), b); return b; };
  const at = (frame, joint, k) => 24 + 4 * (216 * frame + 12 * joint + k);
  const cases = [
    ['header cut', walkBytes.subarray(0, 23), /shorter than the 24-byte header/],
    ['magic', spoil((v) => v.setUint8(0, 0x41)), /does not start with ZRVA/],
    ['version 1', spoil((v) => v.setUint32(4, 1, true)), /version 1: made by an older zrv motion; make it again/],
    ['version 3', spoil((v) => v.setUint32(4, 3, true)), /version 3, this reader knows 2/],
    ['huge frame count', spoil((v) => v.setUint32(8, 0xffffffff, true)), /frame count 4294967295/],
    ['truncated', walkBytes.subarray(0, walkBytes.length - 1), /\(truncated\)/],
    ['one frame more', spoil((v) => v.setUint32(8, 44, true)), /\(truncated\)/],
    ['trailing byte', Uint8Array.from([...walkBytes, 0]), /\(trailing bytes\)/],
    ['frame rate', spoil((v) => v.setFloat32(12, -30, true)), /frame rate/],
    ['floats per frame', spoil((v) => v.setUint32(16, 215, true)), /215 floats per frame/],
    ['NaN', spoil((v) => v.setFloat32(at(7, 9, 3), NaN, true)), /frame 7 joint 9: a value is not finite/],
    ['scaled rotation', spoil((v) => [0, 5, 10].forEach((k) => v.setFloat32(at(3, 2, k), 1.01, true))
      || [1, 2, 4, 6, 8, 9].forEach((k) => v.setFloat32(at(3, 2, k), 0, true))), /frame 3 joint 2: rotation block is not a rotation/],
    ['mirror', spoil((v) => { [1, 2, 4, 6, 8, 9].forEach((k) => v.setFloat32(at(0, 0, k), 0, true));
      v.setFloat32(at(0, 0, 0), -1, true); v.setFloat32(at(0, 0, 5), 1, true); v.setFloat32(at(0, 0, 10), 1, true); }),
    /frame 0 joint 0: rotation block is not a rotation/],
  ];
  for (const [what, bytes, message] of cases)
    assert.throws(() => readMotion(bytes), (e) => e instanceof MotionError && message.test(e.message)
      && !e.message.includes('\n'), what);
  assert.throws(() => readMotion('ZRVA'), TypeError);
});

test('pose builders: a quarter turn of the pelvis carries the chest; local and world agree', () => {
  const rest = new Float32Array(54);
  rest.set([0, 1, 0], 0); // pelvis
  rest.set([0, 1.5, 0.1], 3); // chest
  const identity = () => Array.from({ length: 18 }, () => [0, 0, 0, 1]).flat();
  const h = Math.SQRT1_2;
  const local = identity();
  local.splice(0, 4, 0, h, 0, h); // pelvis: quarter turn about +y, (x, y, z) -> (z, y, -x)
  const pose = poseFromLocal(rest, local, [2, 1, 0]);
  assert.deepEqual([...pose.subarray(0, 12)].map((x) => Math.round(x * 1e6) / 1e6 + 0),
    [0, 0, 1, 2, 0, 1, 0, 1, -1, 0, 0, 0]);
  // The chest: rotation of its parent, position root + Ry(90) (0, 0.5, 0.1) = (2.1, 1.5, 0).
  const chest = pose.subarray(12, 24);
  assert.ok(Math.abs(chest[3] - 2.1) < 1e-6 && Math.abs(chest[7] - 1.5) < 1e-6 && Math.abs(chest[11]) < 1e-6);
  const world = identity();
  for (let j = 0; j < 18; ++j) world.splice(4 * j, 4, 0, h, 0, h); // every joint turned with the pelvis
  const fromWorld = poseFromWorld(rest, world, [2, 1, 0]);
  pose.forEach((x, k) => assert.ok(Math.abs(x - fromWorld[k]) < 1e-7, `float ${k}`));
  assert.throws(() => poseFromLocal(rest, local.slice(1), [0, 0, 0]), RangeError);
  assert.throws(() => poseFromLocal(rest, local.map(() => 0), [0, 0, 0]), RangeError);
  assert.equal(SOURCE_JOINT_NAMES[SourceJoint.RIGHT_HAND], 'right hand');
  assert.equal(SourceJoint.LEFT_FOOT, 17);
  assert.equal(SOURCE_PARENT[SourceJoint.LEFT_HAND], SourceJoint.LEFT_FOREARM);
});

// The recipe on hand-made skeletons: the sample source's rest (metres, y up,
// facing +z, arms hanging a little out and forward of the body).
const SOURCE_REST = [0, 0.98, 0, 0, 1.2, -0.015, -0.025, 1.44, 0.02, -0.185, 1.425, -0.01, -0.2343, 1.1394, -0.0013,
  -0.2776, 0.8882, 0.0063, 0, 1.475, -0.005, 0.025, 1.44, 0.02, 0.185, 1.425, -0.01, 0.2343, 1.1394, -0.0013,
  0.2776, 0.8882, 0.0063, 0, 1.575, 0.015, -0.095, 0.935, 0, -0.1, 0.515, 0.015, -0.105, 0.09, -0.02,
  0.095, 0.935, 0, 0.1, 0.515, 0.015, 0.105, 0.09, -0.02];
const at = (j) => SOURCE_REST.slice(3 * j, 3 * j + 3);
const still = () => Array.from({ length: 18 }, () => [0, 0, 0, 1]).flat();
// Where the posed source skeleton's segment from joint a to joint b points.
function posedDirection(pose, a, b) {
  const v = [0, 1, 2].map((k) => SOURCE_REST[3 * b + k] - SOURCE_REST[3 * a + k]);
  const d = [0, 1, 2].map((r) => pose[12 * a + 4 * r] * v[0] + pose[12 * a + 4 * r + 1] * v[1] + pose[12 * a + 4 * r + 2] * v[2]);
  const n = Math.hypot(...d);
  return d.map((x) => x / n);
}
const near = (a, b, what, tol = 1e-6) => a.forEach((x, k) => assert.ok(Math.abs(x - b[k]) < tol, `${what}: ${a} vs ${b}`));

test('recipe: a host shaped like the source aligns nothing; its rest is the source at rest', () => {
  const host = { joints: Array.from({ length: 18 }, (_, j) => at(j)), ends: [] };
  for (const hand of [5, 10]) host.ends[hand] = at(hand).map((x, k) => 2 * x - at(hand - 1)[k]); // along the forearm
  host.ends[11] = at(11).map((x, k) => 2 * x - at(6)[k]);
  for (const foot of [14, 17]) host.ends[foot] = [at(foot)[0], at(foot)[1] - 0.07, at(foot)[2] + 0.15]; // toe down and forward
  for (const m of restAlignment(SOURCE_REST, host)) near(m, [1, 0, 0, 0, 1, 0, 0, 0, 1], 'alignment');
  const pose = poseFromBody(SOURCE_REST, host, still(), null, at(0));
  for (let j = 0; j < 18; ++j) near([0, 1, 2, 4, 5, 6, 8, 9, 10].map((k) => pose[12 * j + k]), [1, 0, 0, 0, 1, 0, 0, 0, 1], `joint ${j}`);
});

test('recipe: a T-pose host at its rest holds the source arms out, wrists straight; missing joints turn with their parent', () => {
  const joints = Array.from({ length: 18 }, (_, j) => at(j));
  joints[8] = [0.2, 1.42, 0], joints[9] = [0.5, 1.42, 0], joints[10] = [0.75, 1.42, 0]; // left arm along +x
  joints[3] = [-0.2, 1.42, 0], joints[4] = null, joints[5] = [-0.75, 1.42, 0];        // right arm, no forearm
  const ends = [];
  ends[10] = [0.93, 1.42, 0];
  const pose = poseFromBody(SOURCE_REST, { joints, ends }, still(), null, at(0));
  near(posedDirection(pose, 8, 9), [1, 0, 0], 'left upper arm');
  near(posedDirection(pose, 9, 10), [1, 0, 0], 'left forearm');
  // The left hand points along its forearm: the same turn, the wrist straight.
  near([0, 1, 2, 4, 5, 6, 8, 9, 10].map((k) => pose[120 + k]), [0, 1, 2, 4, 5, 6, 8, 9, 10].map((k) => pose[108 + k]), 'left hand');
  // The right upper arm runs to the hand (no forearm): along -x; the forearm turns with it.
  near(posedDirection(pose, 3, 5), [-1, 0, 0], 'right shoulder to hand', 1e-3);
  near(pose.subarray(48, 51), pose.subarray(36, 39), 'right forearm row 0');
});

test('recipe: joints between a joint and the end of its segment bend it where the host bends', () => {
  const joints = Array.from({ length: 18 }, (_, j) => at(j));
  const now = joints.map((p) => p.slice());
  // The host's neck (joint 6) stands 30 degrees forward of where its unturned
  // chest joint puts it: a spine joint between them bent.
  const len = Math.hypot(...[0, 1, 2].map((k) => at(6)[k] - at(1)[k]));
  now[6] = [0, at(1)[1] + len * Math.cos(Math.PI / 6), at(1)[2] + len * Math.sin(Math.PI / 6)];
  const bent = poseFromBody(SOURCE_REST, { joints }, still(), now, at(0));
  near(posedDirection(bent, 1, 6), [0, Math.cos(Math.PI / 6), Math.sin(Math.PI / 6)], 'chest to neck');
  const straight = poseFromBody(SOURCE_REST, { joints }, still(), null, at(0));
  near(posedDirection(straight, 1, 6), [0, 1, 0], 'without positions', 0.1);
  assert.throws(() => poseFromBody(SOURCE_REST, { joints: joints.slice(1) }, still(), null, at(0)), RangeError);
  assert.throws(() => poseFromBody(SOURCE_REST, { joints }, still().slice(4), null, at(0)), RangeError);
});

test('a Rig hands out what a drawing needs', async () => {
  const zrv = await load();
  const blob = rigBlob({
    version: 3,
    bones: [{ restWorld: translation(0, 1, 0) }, { parent: 0, sourceJoint: 5, restLocal: translation(0, 0.5, 0) }],
    vertices: [{ position: [1, 2, 3], normal: [0, 1, 0] }, { position: [4, 5, 6], normal: [1, 0, 0], weights: [[1, 1]] },
      { position: [7, 8, 9], normal: [0, 0, 1] }],
    parts: [[0, 2], [], [], [], [], [1]],
    triangles: [[0, 1, 2]],
  });
  const rig = zrv.loadRig(blob);
  assert.deepEqual([...rig.restVertices], [1, 2, 3, 0, 1, 0, 4, 5, 6, 1, 0, 0, 7, 8, 9, 0, 0, 1]);
  assert.deepEqual([...rig.triangles], [0, 1, 2]);
  assert.equal(rig.parts.length, 19);
  assert.deepEqual([...rig.parts[0]], [0, 2]);
  assert.deepEqual([...rig.parts[5]], [1]);
  assert.deepEqual([...rig.boneParents], [-1, 0]);
  assert.deepEqual([...rig.boneSourceJoints], [-1, 5]);
  assert.equal(rig.sourceRest.length, 54);
  // No metadata block: regions from the part map, no names.
  assert.deepEqual([...rig.partRegions], [...Array(18).keys(), 0]);
  assert.equal(rig.boneNames, null);
  rig.dispose();
});

// The importer's metadata block, written here by hand: "ZRVM", version 1,
// size, chunk count, then tag, count, payload bytes, payload.
function metadataBlock({ names, regions, size }) {
  const words = [];
  const chunk = (tag, count, payload) => words.push(...[...tag].map((c) => c.charCodeAt(0)), ...le(count), ...le(payload.length), ...payload);
  const le = (x) => [x & 255, (x >> 8) & 255, (x >> 16) & 255, x >>> 24];
  const utf8 = (t) => [...new TextEncoder().encode(t)];
  if (names) chunk('NAME', names.length, names.flatMap((n) => [...le(utf8(n).length), ...utf8(n)]));
  if (regions) chunk('TOOL', 3, utf8('zrv'));  // an unknown tag to the reader: skipped by its size
  if (regions) chunk('REGN', regions.length, regions.flatMap(le));
  const body = [...words];
  const total = 16 + body.length;
  return new Uint8Array([...utf8('ZRVM'), ...le(1), ...le(size ?? total), ...le((names ? 1 : 0) + (regions ? 2 : 0)), ...body]);
}

test('a Rig reads bone names and part regions from the metadata block, and ignores a damaged one', async () => {
  const zrv = await load();
  const rig = (extra) => rigBlob({
    version: 3,
    bones: [{ restWorld: translation(0, 1, 0) }, { parent: 0, sourceJoint: 5, restLocal: translation(0, 0.5, 0) }],
    vertices: [{ position: [1, 2, 3], normal: [0, 1, 0] }, { position: [4, 5, 6], normal: [1, 0, 0], weights: [[1, 1]] }],
    parts: [[0], [], [], [], [], [1], [], [], [], [], [], [], [], [], [], [], [], [], [0, 1]],
    extra,
  });
  const regions = [...Array(18).keys(), 5];  // the extra part 18 continues the right hand's region
  const good = zrv.loadRig(rig(metadataBlock({ names: ['Hips', 'Hand.R ü'], regions })));
  assert.deepEqual([...good.partRegions], regions);
  assert.deepEqual(good.boneNames, ['Hips', 'Hand.R ü']);
  good.dispose();
  // A block whose size reaches past the section: neither names nor regions.
  const bad = zrv.loadRig(rig(metadataBlock({ names: ['Hips', 'Hand'], regions, size: 4096 })));
  assert.equal(bad.boneNames, null);
  assert.deepEqual([...bad.partRegions], [...Array(18).keys(), 0]);
  bad.dispose();
  // Names for the wrong number of bones are not used.
  const short = zrv.loadRig(rig(metadataBlock({ names: ['Hips'] })));
  assert.equal(short.boneNames, null);
  short.dispose();
});
