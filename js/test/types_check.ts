// Compiled (never run) against the packed package by scripts/test.d/15-wasm.sh
// with tsc --strict: the declarations in index.d.ts must describe the
// interface a TypeScript user writes against. Lines marked @ts-expect-error
// must fail to compile.
import {
  load, simdSupported, Rig, Zoravel, ZoravelError, Status, Flags, statusName, statusMeaning, ABI_REVISION,
  readMotion, MotionError, Motion, poseFromLocal, poseFromWorld, poseFromBody, restAlignment, HostRest, SOURCE_JOINT_NAMES, SourceJoint, SOURCE_PARENT,
} from 'zoravel';

const zrv: Zoravel = await load(undefined, { baseline: !simdSupported() });
const revision: 0x20002 = ABI_REVISION;
const valid: number = zrv.validate(new Uint8Array(300));
const rig: Rig = zrv.loadRig(new ArrayBuffer(300));
const pose: Float32Array = rig.restPose();
const bones: Float32Array = rig.pose(pose, { flags: Flags.SKIP_CORRECTION });
const frame: { bones: Float32Array; verts: Float32Array } = rig.evaluate(pose, { bones, verts: new Float32Array(6) });
const anchor: Int32Array = rig.webTarget({
  bones: frame.bones, selector: 5, fixedMatrix: new Int16Array(9), origin: [0, 0, 0], previous: new Int32Array(3),
});
const piece: Int32Array = zrv.webSegment([0, 0, 0], [0, 0, 0], [0, 0, 0], [1, 2, 3], 0, 4);
const local: Float32Array = zrv.toPart(new Float32Array(12), frame.verts, { count: 1 });
const code: 15 = Status.ERR_POSE_ARGS;
const raw: number = zrv.exports.zrv_validate(0, 0);
try {
  rig.dispose();
} catch (e) {
  if (e instanceof ZoravelError) console.log(e.status, e.statusName, e.call, e.written, statusName(e.status), statusMeaning(e.status, e.call));
}
const motion: Motion = readMotion(new Uint8Array(24));
const walkFrame: Float32Array = motion.frame(0);
const built: Float32Array = poseFromLocal(rig.sourceRest, new Float64Array(72), [0, 1, 0]);
poseFromWorld(rig.sourceRest, new Array<number>(72).fill(0), rig.sourceRest.subarray(0, 3), built);
const body: HostRest = { joints: Array.from({ length: 18 }, (_, j) => rig.sourceRest.subarray(3 * j, 3 * j + 3)) };
const turns: number[][] = restAlignment(rig.sourceRest, body);
poseFromBody(rig.sourceRest, body, new Float64Array(72), null, [0, 1, 0], built);
console.log(turns);
const hand: 5 = SourceJoint.RIGHT_HAND;
const names: readonly string[] = SOURCE_JOINT_NAMES;
const drawn: [Float32Array, Uint32Array, Uint32Array[], Int32Array, Int32Array, number] =
  [rig.restVertices, rig.triangles, rig.parts, rig.boneParents, rig.boneSourceJoints, SOURCE_PARENT[hand]];
try { readMotion(new ArrayBuffer(3)); } catch (e) { if (e instanceof MotionError) console.log(e.message); }
console.log(walkFrame, names, drawn, motion.fps);
console.log(revision, valid, anchor, piece, local, code, raw, zrv.heap.inUse, rig.boneCount, rig.version);

// @ts-expect-error: a pose is a Float32Array, not an array of numbers
rig.pose([1, 2, 3]);
// @ts-expect-error: a blob is bytes, not a string
zrv.loadRig('ZRV2');
// @ts-expect-error: the joint table is read-only
SourceJoint.HEAD = 3;
// @ts-expect-error: the status table is read-only
Status.OK = 1;
