// Type declarations for the Zoravel JavaScript package (index.js). They need
// no DOM library: `lib: ["es2022"]` with Node's types is enough (the few
// WebAssembly types used are declared below and merge with the DOM's).

declare global {
  namespace WebAssembly {
    interface Module {}
    interface Memory {
      readonly buffer: ArrayBuffer;
      grow(delta: number): number;
    }
  }
}

export declare const ABI_REVISION: 0x20002;
export declare const SOURCE_POSE_FLOATS: 216;
export declare const MAX_TO_PART_COUNT: 4096;
export declare const MAX_WEB_PIECES: 4096;

/** Pose flags for Rig.pose and Rig.evaluate; other bits are ignored. */
export declare const Flags: Readonly<{ SKIP_CORRECTION: 1; BIND_POSE: 2 }>;

/** Status codes by name (without the ZRV_ prefix). */
export declare const Status: Readonly<{
  OK: 0; ERR_HEADER: 1; ERR_COUNTS: 2; ERR_SECTION_BOUNDS: 3; ERR_SOURCE_REST: 4;
  ERR_BONE_LINK: 5; ERR_BONE_MATRIX: 6; ERR_BIND_DETERMINANT: 7; ERR_WEIGHT_RANGE: 8;
  ERR_VERTEX_VALUE: 9; ERR_WEIGHT_VALUE: 10; ERR_WEIGHT_SUM: 11; ERR_PART_LIST: 12;
  ERR_PART_INDEX: 13; ERR_TRIANGLE_INDEX: 14; ERR_POSE_ARGS: 15; ERR_POSE_VALUE: 16;
  ERR_OUTPUT_VALUE: 17; ERR_SOURCE_SCALE: 18; ERR_V3_LAYOUT: 19; ERR_WEB_ARGS: 20;
  ERR_WEB_SELECTOR: 21; ERR_WEB_ANCHOR_BONE: 22; ERR_WEB_ANCHOR_MATRIX: 23; ERR_WEB_RANGE: 24;
}>;

/** The constant's name, for example "ZRV_ERR_WEIGHT_SUM"; "unknown" otherwise. */
export declare function statusName(status: number): string;
/** What went wrong; `call` gives codes 1 and 2 their meaning for the two calls that take no blob. */
export declare function statusMeaning(status: number, call?: 'toPart' | 'webSegment' | string): string;

/** Thrown when the library returns a status other than 0. When loadRig gets
 * another kind of file (a model, a motion file, BVH capture: status 1), the
 * message says what it is and which zrv command makes a rig. */
export declare class ZoravelError extends Error {
  readonly name: 'ZoravelError';
  /** The status code the library returned. */
  readonly status: number;
  /** Its name, for example "ZRV_ERR_POSE_VALUE". */
  readonly statusName: string;
  /** The method that failed: "loadRig", "pose", "evaluate", "toPart", "webTarget", "webSegment". */
  readonly call: string;
  /** evaluate, status 17 only: floats of `verts` written before the first non-finite value. */
  written?: number;
}

/** Bytes of a rig blob. */
export type Bytes = Uint8Array | ArrayBuffer | DataView;
/** A 3-vector of 32-bit integers. */
export type IntVec3 = Int32Array | [number, number, number] | number[];

/** A fetch Response, or anything else with its arrayBuffer(). */
export interface ResponseLike { arrayBuffer(): Promise<ArrayBuffer> }
/** Where the module comes from. */
export type ModuleSource =
  | string | URL | Bytes | ResponseLike | WebAssembly.Module
  | Promise<string | URL | Bytes | ResponseLike | WebAssembly.Module>;

/** Whether the engine has the 128-bit SIMD instructions (load() then takes zoravel.wasm). */
export declare function simdSupported(): boolean;

/**
 * Instantiates the module; every instance has its own memory. Without a
 * source: zoravel.wasm beside index.js where the engine has SIMD, else
 * zoravel-baseline.wasm (or always with `{ baseline: true }`); both give the same bits.
 * Bytes of another kind (a rig blob, a motion file, a model) are refused with
 * an Error that says what they are.
 */
export declare function load(source?: ModuleSource, options?: { baseline?: boolean }): Promise<Zoravel>;

export declare class Zoravel {
  /** The module's raw exports: C signatures, pointers are byte offsets into `memory`. */
  readonly exports: {
    memory: WebAssembly.Memory;
    __heap_base: { readonly value: number };
    zrv_abi(): number;
    zrv_validate(blob: number, length: number): number;
    zrv_pose(blob: number, length: number, pose: number, flags: number, bones: number, capacity: number): number;
    zrv_evaluate(blob: number, length: number, pose: number, flags: number, bones: number,
      bonesCapacity: number, verts: number, vertsCapacity: number): number;
    zrv_to_part(matrix: number, input: number, count: number, output: number): number;
    zrv_web_target(blob: number, length: number, bones: number, capacity: number, selector: number,
      fixedMatrix: number, origin: number, previous: number, mirror: number, out: number): number;
    zrv_web_segment(startBase: number, endBase: number, from: number, to: number,
      index: number, count: number, out: number): number;
  };
  /** The module's linear memory (managed by this instance above __heap_base). */
  readonly memory: WebAssembly.Memory;
  /** The allocator of the linear memory; `inUse` is the bytes held by rigs and calls. */
  readonly heap: { readonly inUse: number };

  /** The interface revision, ABI_REVISION. */
  abi(): number;
  /** 0 for a valid rig blob, else the status of the first broken rule. */
  validate(blob: Bytes): number;
  /** Validates the blob and copies it into the module once; throws ZoravelError with the validation status. */
  loadRig(blob: Bytes): Rig;
  /** Skinned vertices (6 floats each) into a part's local frame; throws ZoravelError 1 or 2. */
  toPart(matrix: Float32Array, input: Float32Array, options?: { count?: number; output?: Float32Array }): Float32Array;
  /** Integer end points of one equal piece of a line (start x, y, z, end x, y, z); throws ZoravelError 1 or 2. */
  webSegment(startBase: IntVec3, endBase: IntVec3, from: IntVec3, to: IntVec3,
    index: number, count: number, out?: Int32Array): Int32Array;
}

export interface PoseOptions {
  /** Flags.SKIP_CORRECTION, Flags.BIND_POSE; default 0. */
  flags?: number;
  /** Receives 12 floats per bone; shorter than that gives ZoravelError 15. */
  bones?: Float32Array;
}

export declare class Rig {
  readonly version: 2 | 3;
  readonly boneCount: number;
  readonly vertexCount: number;
  readonly triangleCount: number;
  readonly partCount: number;
  readonly byteLength: number;
  /** Bone whose translation follows source joint 0. */
  readonly rootBone: number;
  /** Size of the rig relative to the source skeleton. */
  readonly sourceScale: number;
  /** Rest vertices, 6 floats each: position x, y, z, normal x, y, z. */
  readonly restVertices: Float32Array;
  /** Triangles, 3 vertex indices each. */
  readonly triangles: Uint32Array;
  /** Vertex indices of each part (18 in version 2, partCount in version 3). */
  readonly parts: Uint32Array[];
  /** Body region (source joint 0..17) of each part: from the importer's metadata block when the blob has one, else the part map. */
  readonly partRegions: Int32Array;
  /** Bone names from the importer's metadata block, or null when the blob has none. */
  readonly boneNames: string[] | null;
  /** Parent of each bone, -1 for none. */
  readonly boneParents: Int32Array;
  /** Source joint driving each bone, -1 for none. */
  readonly boneSourceJoints: Int32Array;
  /** Rest positions of the 18 source joints (x, y, z each): 54 floats, a copy. */
  readonly sourceRest: Float32Array;
  /** Releases the rig's memory in the module. */
  dispose(): void;
  /** The 18 source joints at this rig's rest positions (identity rotations): 216 floats. */
  restPose(): Float32Array;
  /** World Mat34 of every bone for a source pose of exactly 216 floats. */
  pose(sourcePose: Float32Array, options?: PoseOptions): Float32Array;
  /** Poses and skins: 12 floats per bone, 6 per vertex (position, unit normal). */
  evaluate(sourcePose: Float32Array, options?: PoseOptions & { verts?: Float32Array }):
    { bones: Float32Array; verts: Float32Array };
  /** The smoothed fixed-point web anchor (4096 units per whole unit). */
  webTarget(args: {
    bones: Float32Array; selector: 5 | 6 | 10 | 11 | number;
    fixedMatrix: Int16Array | number[]; origin: IntVec3; previous: IntVec3; mirror?: 0 | 1 | number;
  }, out?: Int32Array): Int32Array;
}

/** Names of the 18 source joints, index = joint number ("pelvis", ..., "left foot"). */
export declare const SOURCE_JOINT_NAMES: readonly string[];
/** Joint numbers by name: SourceJoint.RIGHT_HAND is 5. */
export declare const SourceJoint: Readonly<{
  PELVIS: 0; CHEST: 1; RIGHT_CLAVICLE: 2; RIGHT_UPPER_ARM: 3; RIGHT_FOREARM: 4; RIGHT_HAND: 5;
  NECK: 6; LEFT_CLAVICLE: 7; LEFT_UPPER_ARM: 8; LEFT_FOREARM: 9; LEFT_HAND: 10; HEAD: 11;
  RIGHT_THIGH: 12; RIGHT_SHIN: 13; RIGHT_FOOT: 14; LEFT_THIGH: 15; LEFT_SHIN: 16; LEFT_FOOT: 17;
}>;
/** Parent of each source joint in the source skeleton (-1 for the pelvis). */
export declare const SOURCE_PARENT: readonly number[];

/** Numbers in an array or a typed array. */
export type Numbers = ArrayLike<number>;
/**
 * A source pose (216 floats) from each joint's rotation relative to its parent
 * (72 numbers: quaternions x, y, z, w; joint 0's is its world rotation), where
 * joint 0 stands (3 numbers) and the rig's sourceRest (54 numbers).
 */
export declare function poseFromLocal(rest: Numbers, local: Numbers, root: Numbers, out?: Float32Array): Float32Array;
/** The same from world rotations (72 numbers, quaternions x, y, z, w). */
export declare function poseFromWorld(rest: Numbers, world: Numbers, root: Numbers, out?: Float32Array): Float32Array;
/** A motion frame (216 floats) played on a rig whose sourceRest is `rest`: the source pose its evaluate() takes. */
export declare function playFrame(rest: Numbers, frame: Float32Array, out?: Float32Array): Float32Array;

/** The joint each source joint's segment runs to (-1 for hands, feet and head). */
export declare const SEGMENT_TARGET: readonly number[];
/** A host skeleton at rest, in source axes (x left, y up, z forward), any unit. */
export interface HostRest {
  /** Where each source joint's counterpart stands, or null where the host lacks it. */
  joints: ReadonlyArray<Numbers | null>;
  /** Hands (5, 10), feet (14, 17), head (11): a point further along (middle finger, toe, head top). */
  ends?: ReadonlyArray<Numbers | null | undefined>;
}
/** Per source joint the turn (row-major 3x3) from the source's rest direction onto the host's. */
export declare function restAlignment(rest: Numbers, host: HostRest): number[][];
/**
 * A source pose from the host's pose: world rotations relative to its rest in
 * source axes (72 numbers, quaternions), optionally where its joints stand now.
 */
export declare function poseFromBody(rest: Numbers, host: HostRest, turns: Numbers,
  now: ReadonlyArray<Numbers> | null, root: Numbers, out?: Float32Array): Float32Array;

export declare const MOTION_HEADER_SIZE: 24;
/** The motion file version this package reads and writes; version 1 files are refused. */
export declare const MOTION_VERSION: 2;
export declare const MAX_MOTION_FRAMES: 108000;
/** A decoded motion file. */
export interface Motion {
  readonly fps: number;
  readonly frameCount: number;
  /** Every frame's 216 floats back to back. */
  readonly poses: Float32Array;
  /** A view of frame i's 216 floats. */
  frame(i: number): Float32Array;
}
/** Thrown by readMotion; the message says what is wrong, on one line (for a
 * rig blob, a model or BVH capture: what it is and how to make a motion file). */
export declare class MotionError extends Error {
  readonly name: 'MotionError';
}
/** Decodes and checks a motion file; throws MotionError. */
export declare function readMotion(bytes: Bytes): Motion;
/** The motion file of frames back to back (216 floats each) at `fps`; throws MotionError. */
export declare function writeMotion(poses: Float32Array, fps: number): Uint8Array;
