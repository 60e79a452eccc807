"""Source poses: the 216 floats zrv_pose takes (18 joint world transforms, a
3x4 matrix each, row-major: rotation rows and translation) built from what an
animation system holds, and the source skeleton's joint names.

The builders are the motion core's (include/zoravel_motion.h), the same
code the C++ kit and the JavaScript package call, so they give the same
bits: rotations are relative to the source skeleton's rest (identities and
the root at rest[0] are the skeleton at rest); joint 0's translation is the
root; every other joint's translation is filled with its position by forward
kinematics along SOURCE_PARENT (the library reads only joint 0's, but a
pose then also shows where every joint stands).

Every builder takes one pose ((18, 4) rotations, (3,) root) or a batch of
them ((..., 18, 4), (..., 3)), and returns float32 (..., 18, 3, 4).
"""
from __future__ import annotations

import ctypes
import enum
from typing import Any, Callable, Optional, Tuple

import numpy as np

from . import _arrays as arg
from ._library import ZrvmHost, ZrvmRig, motion_core

SOURCE_JOINT_NAMES: Tuple[str, ...] = (
    "pelvis", "chest", "right clavicle", "right upper arm", "right forearm", "right hand",
    "neck", "left clavicle", "left upper arm", "left forearm", "left hand", "head",
    "right thigh", "right shin", "right foot", "left thigh", "left shin", "left foot")

# Parent of each source joint in the source skeleton (-1 for the pelvis);
# every parent has a lower number.
SOURCE_PARENT: Tuple[int, ...] = (-1, 0, 1, 2, 3, 4, 1, 1, 7, 8, 9, 6, 0, 12, 13, 0, 15, 16)


class SourceJoint(enum.IntEnum):
    """Source joint numbers by name: SourceJoint.RIGHT_HAND is 5. Joint 0
    carries the root translation; 5 and 10 are the two web anchors."""

    PELVIS = 0
    CHEST = 1
    RIGHT_CLAVICLE = 2
    RIGHT_UPPER_ARM = 3
    RIGHT_FOREARM = 4
    RIGHT_HAND = 5
    NECK = 6
    LEFT_CLAVICLE = 7
    LEFT_UPPER_ARM = 8
    LEFT_FOREARM = 9
    LEFT_HAND = 10
    HEAD = 11
    RIGHT_THIGH = 12
    RIGHT_SHIN = 13
    RIGHT_FOOT = 14
    LEFT_THIGH = 15
    LEFT_SHIN = 16
    LEFT_FOOT = 17


def _rest(rest: Any) -> np.ndarray:
    # The kit takes float rest positions (a rig's source_rest): values are
    # rounded to float32 first, then used in double precision.
    r = np.asarray(rest, dtype=np.float64)
    if r.shape not in ((18, 3), (54,)):
        raise ValueError(f"rest must have shape (18, 3) or (54,) (18 joints x, y, z), not {r.shape}")
    r = r.reshape(18, 3).astype(np.float32).astype(np.float64)
    if not np.isfinite(r).all():
        raise ValueError("rest holds a value that is not finite")
    return r


def _batch(values: Any, name: str, tail: Tuple[int, ...], what: str) -> np.ndarray:
    v = np.asarray(values, dtype=np.float64)
    if v.shape[v.ndim - len(tail):] != tail:
        raise ValueError(f"{name} must have shape (..., {', '.join(map(str, tail))}) ({what}), not {v.shape}")
    if not np.isfinite(v).all():
        raise ValueError(f"{name} holds a value that is not finite")
    return v


def _out(out: Optional[np.ndarray], batch: Tuple[int, ...]) -> np.ndarray:
    shape = batch + (18, 3, 4)
    if out is None:
        return np.empty(shape, np.float32)
    flat = [(216,)] if not batch else []
    o = arg.checked(out, "out", np.float32, [shape] + flat, writeable=True)
    return o.reshape(shape)


def _each(batch: Tuple[int, ...], out: Optional[np.ndarray], call: Callable[[Tuple[int, ...], int], int],
          refused: str) -> np.ndarray:
    """Runs the core's `call(index, address of the result)` for every pose of
    the batch into a new array, then into `out` when given."""
    result = np.empty(batch + (18, 3, 4), np.float32)
    for index in np.ndindex(*batch):
        if call(index, arg.address(result[index])) != 0:
            raise ValueError(refused.format(index=index))
    if out is None:
        return result
    _out(out, batch)[...] = result
    return out


def _builder(name: str, rest: Any, rotations: np.ndarray, root: np.ndarray, out: Optional[np.ndarray],
             refused: str) -> np.ndarray:
    tail = 2 if rotations.shape[-1] == 3 else 1  # (18, 3, 3) matrices or (18, 4) quaternions
    batch = rotations.shape[:-1 - tail]
    if root.shape[:-1] != batch:
        raise ValueError(f"root must have shape {batch + (3,)} to match the rotations, not {root.shape}")
    r = np.ascontiguousarray(_rest(rest), np.float32)
    q = np.ascontiguousarray(rotations, np.float64)
    o = np.ascontiguousarray(root, np.float64)
    fn = getattr(motion_core(), name)
    return _each(batch, out, lambda i, at: fn(arg.address(r), arg.address(q[i]), arg.address(o[i]), at), refused)


def pose_from_world_matrices(rest: Any, world: Any, root: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose from world rotation matrices ((..., 18, 3, 3),
    row-major, proper rotations) and where joint 0 stands (root, (..., 3),
    source units). `rest` is the rig's source_rest ((18, 3))."""
    w = _batch(world, "world", (18, 3, 3), "18 rotation matrices")
    return _builder("zrvm_pose_from_matrices", rest, w, _batch(root, "root", (3,), "x, y, z"), out,
                    "world {index}: a value is not finite")


_NO_ROTATION = "quaternion in pose {index} has length 0: not a rotation"


def pose_from_world(rest: Any, world: Any, root: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose from world rotations ((..., 18, 4): quaternions x, y,
    z, w, normalised first) and root ((..., 3))."""
    q = _batch(world, "world", (18, 4), "18 quaternions x, y, z, w")
    return _builder("zrvm_pose_from_world", rest, q, _batch(root, "root", (3,), "x, y, z"), out, _NO_ROTATION)


def pose_from_local(rest: Any, local: Any, root: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose from each joint's rotation relative to its parent joint
    ((..., 18, 4): quaternions x, y, z, w; joint 0's is its world rotation)
    and root ((..., 3))."""
    q = _batch(local, "local", (18, 4), "18 quaternions x, y, z, w")
    return _builder("zrvm_pose_from_local", rest, q, _batch(root, "root", (3,), "x, y, z"), out, _NO_ROTATION)


def play_frame(rest: Any, frame: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """A motion frame ((18, 3, 4) or (216,) float32, as Motion.frames[i])
    played on a rig whose source skeleton rests at `rest` (its source_rest):
    the source pose its pose() and evaluate() take, (18, 3, 4) float32."""
    f = np.ascontiguousarray(arg.checked(frame, "frame", np.float32, [(18, 3, 4), (216,)]))
    rig = ZrvmRig(size=ctypes.sizeof(ZrvmRig), flags=0)
    rig.source_rest[:] = _rest(rest).astype(np.float32).ravel().tolist()
    core = motion_core()
    return _each((), out, lambda i, at: core.zrvm_play_frame(ctypes.byref(rig), arg.address(f), 216, at),
                 "the frame holds a value that is not finite")


def rest_pose(rest: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """The source skeleton standing at rest: (18, 3, 4) float32, joint j an
    identity rotation with translation rest[j]."""
    r = _rest(rest)
    result = _out(out, ())
    result[:] = 0
    result[:, [0, 1, 2], [0, 1, 2]] = 1
    result[:, :, 3] = r
    return result if out is None else out


# ---------------------------------------------------------------------------
# The recipe: a source pose from a host skeleton's own pose (docs/motion.md,
# include/zoravel_motion.h). A frame gives each source joint's world rotation
# relative to the source skeleton's rest; a host whose rest differs (a T-pose
# against the arms-down source) is aligned per segment, the shortest turn from
# the source's rest direction onto its own.

def segment_targets() -> Tuple[int, ...]:
    """The joint each source joint's segment runs to (-1: hands, feet and
    head), as the motion core has them; also zoravel.SEGMENT_TARGET."""
    core = motion_core()
    return tuple(int(core.zrvm_segment_target(j)) for j in range(18))


def __getattr__(name: str) -> Any:  # SEGMENT_TARGET, from the core when first asked for
    if name == "SEGMENT_TARGET":
        return segment_targets()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _host(joints: Any, ends: Any) -> ZrvmHost:
    def point(p: Any, what: str) -> Optional[np.ndarray]:
        if p is None:
            return None
        a = np.asarray(p, dtype=np.float64)
        if a.shape != (3,) or not np.isfinite(a).all():
            raise ValueError(f"{what} must be [x, y, z] (finite) or None")
        return a
    if joints is None or len(joints) != 18:
        raise ValueError("joints must list 18 entries: [x, y, z] or None")
    host = ZrvmHost()
    for j in range(18):
        p = point(joints[j], f"joints[{j}]")
        e = point(None if ends is None else ends.get(j) if isinstance(ends, dict) else ends[j], f"ends[{j}]")
        if p is not None:
            host.has |= 1 << j
            host.pos[3 * j:3 * j + 3] = p.tolist()
        if e is not None:
            host.has_end |= 1 << j
            host.end[3 * j:3 * j + 3] = e.tolist()
    return host


def rest_alignment(rest: Any, joints: Any, ends: Any = None) -> np.ndarray:
    """The rest alignment of a host skeleton, (18, 3, 3): per source joint the
    shortest turn from the source's rest direction of its segment onto the
    host's, its parent's where the host gives it none. `joints` lists where
    the host's 18 joints stand at rest in source axes (x left, y up, z
    forward; None where it lacks one), `ends` (a list or a dict) for hands,
    feet and head a point further along (middle finger, toe, head top)."""
    r = np.ascontiguousarray(_rest(rest), np.float32)
    host = _host(joints, ends)
    align = np.empty((18, 3, 3))
    if motion_core().zrvm_rest_alignment(arg.address(r), ctypes.byref(host), arg.address(align)) != 0:
        raise ValueError("rest holds a value that is not finite")
    return align


def pose_from_body(rest: Any, joints: Any, turns: Any, root: Any, now: Any = None, ends: Any = None,
                   out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose ((18, 3, 4) float32) from the host's own pose: `turns`
    holds each joint's world rotation relative to the host's rest, in source
    axes ((18, 4) quaternions x, y, z, w; read where joints[j] is given),
    `now` optionally where the host's joints stand now ((18, 3); each segment
    is then brought onto the host's own, whatever joints lie between), `root`
    where joint 0 stands. A joint the host lacks turns with its parent."""
    r = np.ascontiguousarray(_rest(rest), np.float32)
    host = _host(joints, ends)
    q = _batch(turns, "turns", (18, 4), "18 quaternions x, y, z, w")
    if q.shape != (18, 4):
        raise ValueError(f"turns must have shape (18, 4), not {q.shape}")
    q = np.ascontiguousarray(q)
    at = None if now is None else np.ascontiguousarray(_batch(now, "now", (18, 3), "18 positions"))
    o = np.ascontiguousarray(_batch(root, "root", (3,), "x, y, z"))
    if o.shape != (3,):
        raise ValueError(f"root must have shape (3,), not {o.shape}")
    core = motion_core()
    return _each((), out, lambda i, p: core.zrvm_pose_from_body(
        arg.address(r), ctypes.byref(host), arg.address(q), 72, None if at is None else arg.address(at),
        arg.address(o), p), "a turn has length 0: not a rotation")
