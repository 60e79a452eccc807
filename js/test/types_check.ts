// Compiled (never run) against the packed package by scripts/test.d/15-wasm.sh
// with tsc --strict: the declarations in index.d.ts must describe the
// interface a TypeScript user writes against. Lines marked @ts-expect-error
// must fail to compile.
import {
  load, simdSupported, Rig, Zoravel, ZoravelError, Status, Flags, statusName, statusMeaning, ABI_REVISION,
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
console.log(revision, valid, anchor, piece, local, code, raw, zrv.heap.inUse, rig.boneCount, rig.version);

// @ts-expect-error: a pose is a Float32Array, not an array of numbers
rig.pose([1, 2, 3]);
// @ts-expect-error: a blob is bytes, not a string
zrv.loadRig('ZRV2');
// @ts-expect-error: the status table is read-only
Status.OK = 1;
