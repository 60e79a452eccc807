"""Source poses: the 216 floats zrv_pose takes (18 joint world transforms, a
3x4 matrix each, row-major: rotation rows and translation) built from what an
animation system holds, and the source skeleton's joint names.

The same builders as the C++ kit (kit/source_pose.h) and the JavaScript
package, with the same operations in the same order, so they give the same
bits: rotations are relative to the source skeleton's rest (identities and
the root at rest[0] are the skeleton at rest); joint 0's translation is the
root; every other joint's translation is filled with its position by forward
kinematics along SOURCE_PARENT (the library reads only joint 0's, but a
pose then also shows where every joint stands).

Every builder takes one pose ((18, 4) rotations, (3,) root) or a batch of
them ((..., 18, 4), (..., 3)), and returns float32 (..., 18, 3, 4).
"""
from __future__ import annotations

import enum
from typing import Any, Optional, Tuple

import numpy as np

from . import _arrays as arg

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


def _quat_matrices(q: np.ndarray) -> np.ndarray:
    """Rotation matrices (..., 3, 3) of quaternions (..., 4) x, y, z, w, each
    normalised first, in the kit's operation order."""
    x0, y0, z0, w0 = q[..., 0], q[..., 1], q[..., 2], q[..., 3]
    n = np.sqrt(x0 * x0 + y0 * y0 + z0 * z0 + w0 * w0)
    if not (n > 0).all():
        bad = np.argwhere(~(n > 0))[0]
        raise ValueError(f"quaternion {tuple(int(i) for i in bad)} has length 0: not a rotation")
    s = 1.0 / n
    x, y, z, w = x0 * s, y0 * s, z0 * s, w0 * s
    m = np.empty(q.shape[:-1] + (3, 3))
    m[..., 0, 0] = 1 - 2 * (y * y + z * z)
    m[..., 0, 1] = 2 * (x * y - z * w)
    m[..., 0, 2] = 2 * (x * z + y * w)
    m[..., 1, 0] = 2 * (x * y + z * w)
    m[..., 1, 1] = 1 - 2 * (x * x + z * z)
    m[..., 1, 2] = 2 * (y * z - x * w)
    m[..., 2, 0] = 2 * (x * z - y * w)
    m[..., 2, 1] = 2 * (y * z + x * w)
    m[..., 2, 2] = 1 - 2 * (x * x + y * y)
    return m


def _mul33(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    # Row times column, products added left to right (never a BLAS product,
    # whose order and fused operations would change the bits).
    return (a[..., :, 0, None] * b[..., None, 0, :] + a[..., :, 1, None] * b[..., None, 1, :]
            + a[..., :, 2, None] * b[..., None, 2, :])


def _from_world(rest: np.ndarray, world: np.ndarray, root: np.ndarray, out: Optional[np.ndarray]) -> np.ndarray:
    batch = world.shape[:-3]
    if root.shape[:-1] != batch:
        raise ValueError(f"root must have shape {batch + (3,)} to match the rotations, not {root.shape}")
    result = _out(out, batch)
    pos = []
    for j in range(18):
        p = SOURCE_PARENT[j]
        if p < 0:
            at = root
        else:
            d = rest[j] - rest[p]
            at = pos[p]
            for k in range(3):
                at = at + world[..., p, :, k] * d[k]
        pos.append(at)
        result[..., j, :, :3] = world[..., j, :, :]
        result[..., j, :, 3] = at
    return result if out is None else out


def pose_from_world_matrices(rest: Any, world: Any, root: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose from world rotation matrices ((..., 18, 3, 3),
    row-major, proper rotations) and where joint 0 stands (root, (..., 3),
    source units). `rest` is the rig's source_rest ((18, 3))."""
    w = _batch(world, "world", (18, 3, 3), "18 rotation matrices")
    return _from_world(_rest(rest), w, _batch(root, "root", (3,), "x, y, z"), out)


def pose_from_world(rest: Any, world: Any, root: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose from world rotations ((..., 18, 4): quaternions x, y,
    z, w, normalised first) and root ((..., 3))."""
    q = _batch(world, "world", (18, 4), "18 quaternions x, y, z, w")
    return _from_world(_rest(rest), _quat_matrices(q), _batch(root, "root", (3,), "x, y, z"), out)


def pose_from_local(rest: Any, local: Any, root: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose from each joint's rotation relative to its parent joint
    ((..., 18, 4): quaternions x, y, z, w; joint 0's is its world rotation)
    and root ((..., 3))."""
    q = _batch(local, "local", (18, 4), "18 quaternions x, y, z, w")
    m = _quat_matrices(q)
    world = np.empty_like(m)
    for j in range(18):  # every parent has a lower number
        p = SOURCE_PARENT[j]
        world[..., j, :, :] = m[..., j, :, :] if p < 0 else _mul33(world[..., p, :, :], m[..., j, :, :])
    return _from_world(_rest(rest), world, _batch(root, "root", (3,), "x, y, z"), out)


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
# kit/retarget.h, the JavaScript package's poseFromBody). A frame gives each
# source joint's world rotation relative to the source skeleton's rest; a
# host whose rest differs (a T-pose against the arms-down source) is aligned
# per segment, the shortest turn from the source's rest direction onto its own.

# The joint each source joint's segment runs to (-1: hands, feet and head).
SEGMENT_TARGET: Tuple[int, ...] = (1, 6, 3, 4, 5, -1, 11, 8, 9, 10, -1, -1, 13, 14, -1, 16, 17, -1)
_END_JOINTS = frozenset((5, 10, 11, 14, 17))


def _unit(v: np.ndarray) -> Optional[np.ndarray]:
    n = float(np.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]))
    return v / n if n > 1e-9 else None


def _shortest_turn(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    x = np.array([u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]])
    c = u[0] * v[0] + u[1] * v[1] + u[2] * v[2]
    if c < -0.999999:  # opposite: no shortest turn
        return np.eye(3)
    k = np.array([[0, -x[2], x[1]], [x[2], 0, -x[0]], [-x[1], x[0], 0]])
    return np.eye(3) + k + _mul33(k, k) / (1 + c)


def _host(joints: Any, ends: Any) -> Tuple[list, list]:
    def point(p: Any, what: str) -> Optional[np.ndarray]:
        if p is None:
            return None
        a = np.asarray(p, dtype=np.float64)
        if a.shape != (3,) or not np.isfinite(a).all():
            raise ValueError(f"{what} must be [x, y, z] (finite) or None")
        return a
    if joints is None or len(joints) != 18:
        raise ValueError("joints must list 18 entries: [x, y, z] or None")
    js = [point(p, f"joints[{j}]") for j, p in enumerate(joints)]
    es = [point(None if ends is None else ends.get(j) if isinstance(ends, dict) else ends[j], f"ends[{j}]")
          for j in range(18)]
    return js, es


def _target(j: int, joints: list) -> int:
    t = SEGMENT_TARGET[j]
    while t >= 0 and joints[t] is None:
        t = SEGMENT_TARGET[t]
    return t


def _directions(rest: np.ndarray, joints: list, ends: list) -> list:
    out = []
    for j in range(18):
        if j not in _END_JOINTS:
            t = _target(j, joints)
            if joints[j] is None or t < 0:
                out.append(None)
                continue
            s, d = rest[t] - rest[j], joints[t] - joints[j]
        else:
            foot = j in (14, 17)
            s = np.array([0.0, 0.0, 1.0]) if foot else rest[j] - rest[6 if j == 11 else j - 1]
            if joints[j] is None or (ends[j] is None and j != 11):
                out.append(None)
                continue
            d = ends[j] - joints[j] if ends[j] is not None else s  # a head without a top keeps the source head's attitude
            if foot:
                d = np.array([d[0], 0.0, d[2]])  # across the floor: the foot keeps its pitch
        su, du = _unit(s), _unit(d)
        out.append(None if su is None or du is None else (su, du))
    return out


def rest_alignment(rest: Any, joints: Any, ends: Any = None) -> np.ndarray:
    """The rest alignment of a host skeleton, (18, 3, 3): per source joint the
    shortest turn from the source's rest direction of its segment onto the
    host's, its parent's where the host gives it none. `joints` lists where
    the host's 18 joints stand at rest in source axes (x left, y up, z
    forward; None where it lacks one), `ends` (a list or a dict) for hands,
    feet and head a point further along (middle finger, toe, head top)."""
    r = _rest(rest)
    js, es = _host(joints, ends)
    dirs = _directions(r, js, es)
    align = np.empty((18, 3, 3))
    for j in range(18):
        p = SOURCE_PARENT[j]
        align[j] = _shortest_turn(*dirs[j]) if dirs[j] else (align[p] if p >= 0 else np.eye(3))
    return align


def pose_from_body(rest: Any, joints: Any, turns: Any, root: Any, now: Any = None, ends: Any = None,
                   out: Optional[np.ndarray] = None) -> np.ndarray:
    """A source pose ((18, 3, 4) float32) from the host's own pose: `turns`
    holds each joint's world rotation relative to the host's rest, in source
    axes ((18, 4) quaternions x, y, z, w; read where joints[j] is given),
    `now` optionally where the host's joints stand now ((18, 3); each segment
    is then brought onto the host's own, whatever joints lie between), `root`
    where joint 0 stands. A joint the host lacks turns with its parent."""
    r = _rest(rest)
    js, es = _host(joints, ends)
    q = _batch(turns, "turns", (18, 4), "18 quaternions x, y, z, w")
    if q.shape != (18, 4):
        raise ValueError(f"turns must have shape (18, 4), not {q.shape}")
    at = None if now is None else _batch(now, "now", (18, 3), "18 positions")
    align = rest_alignment(rest, joints, ends)
    dirs = _directions(r, js, es)
    m = _quat_matrices(q)
    world = np.empty((18, 3, 3))
    for j in range(18):
        if js[j] is None:
            world[j] = world[SOURCE_PARENT[j]] if SOURCE_PARENT[j] >= 0 else np.eye(3)
            continue
        w = _mul33(m[j], align[j])
        t = -1 if j in _END_JOINTS else _target(j, js)
        if at is not None and t >= 0 and dirs[j]:
            s = dirs[j][0]
            predicted = _unit(w[:, 0] * s[0] + w[:, 1] * s[1] + w[:, 2] * s[2])
            actual = _unit(at[t] - at[j])
            if predicted is not None and actual is not None:
                w = _mul33(_shortest_turn(predicted, actual), w)
        world[j] = w
    return _from_world(r, world, _batch(root, "root", (3,), "x, y, z"), out)
