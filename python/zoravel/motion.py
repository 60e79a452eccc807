"""Motion files (.zrvm): a track of source poses at a fixed frame rate, as
`zrv motion` writes them and `zrv render --motion`, the kit, the JavaScript
package and the browser viewer read them.

Layout (every field little-endian; the file is exactly this long): "ZRVA",
uint32 version 2, uint32 frame count (1..108000), float32 frames per second
(finite, > 0, <= 1000), uint32 216 (floats per frame), uint32 0; then per
frame 18 joints x 12 float32 (a 3x4 matrix each, row-major), every value
finite and every rotation block a proper rotation. Version 1 files meant
something else by a frame and are refused with the words to make them again.
"""
from __future__ import annotations

import os
import struct
from typing import Any, Union

import numpy as np

from . import _arrays as arg
from ._kinds import wrong_kind

MOTION_MAGIC = b"ZRVA"
MOTION_VERSION = 2
MOTION_HEADER_SIZE = 24
MAX_MOTION_FRAMES = 108000
MAX_MOTION_FPS = 1000.0
# Float32 rotations written from double precision sit within 1e-6; a block
# off by more than this was not meant as a rotation.
MOTION_ROTATION_TOLERANCE = 1e-3
_FRAME_BYTES = 4 * 216

PathLike = Union[str, "os.PathLike[str]"]


class MotionError(ValueError):
    """A motion file that cannot be used, or a motion that cannot be written:
    one line naming the first fault (frame and joint for a value)."""


def _rate_fault(fps: float) -> str:
    if not (np.isfinite(fps) and 0 < fps <= MAX_MOTION_FPS):
        return f"frame rate {fps:g} is not within (0, 1000] frames per second"
    return ""


def _frames_fault(frames: np.ndarray) -> str:
    """"" when every value is finite and every rotation block a proper
    rotation, else the first fault in frame and joint order."""
    finite = np.isfinite(frames).all(axis=(-2, -1))
    r = np.where(finite[..., None, None], frames[..., :3], 0).astype(np.float64)
    gram = np.einsum("...ik,...jk->...ij", r, r)
    worst = np.abs(gram - np.eye(3)).max(axis=(-2, -1))
    det = (r[..., 0, 0] * (r[..., 1, 1] * r[..., 2, 2] - r[..., 1, 2] * r[..., 2, 1])
           - r[..., 0, 1] * (r[..., 1, 0] * r[..., 2, 2] - r[..., 1, 2] * r[..., 2, 0])
           + r[..., 0, 2] * (r[..., 1, 0] * r[..., 2, 1] - r[..., 1, 1] * r[..., 2, 0]))
    bad = ~finite | ~(worst <= MOTION_ROTATION_TOLERANCE) | ~(det > 0)
    if not bad.any():
        return ""
    f, j = (int(i) for i in np.argwhere(bad)[0])
    where = f"frame {f} joint {j}: "
    if not finite[f, j]:
        return where + "a value is not finite"
    return (where + f"rotation block is not a rotation (|R R^T - I| {worst[f, j]:.3g}, "
            f"determinant {det[f, j]:.3g})")


class Motion:
    """A motion: `frames`, float32 (frame_count, 18, 3, 4) source poses, and
    `fps`, frames per second.

    Motion(frames, fps) takes frames of that shape (or (n, 216)); read() and
    from_bytes() decode a file, write() and to_bytes() encode one. frames[i]
    is a source pose that Rig.pose and Rig.evaluate take as it is.
    """

    def __init__(self, frames: Any, fps: float = 30.0) -> None:
        a = arg.checked(frames, "frames", np.float32, [(None, 18, 3, 4), (None, 216)])
        self.frames: np.ndarray = a.reshape(-1, 18, 3, 4)
        self.fps = float(fps)

    @property
    def frame_count(self) -> int:
        return int(self.frames.shape[0])

    def __len__(self) -> int:
        return self.frame_count

    def __repr__(self) -> str:
        return f"<zoravel.Motion {self.frame_count} frames at {self.fps:g} per second>"

    def check(self) -> str:
        """"" when the motion can be written, else one line naming the first
        fault (frame count, frame rate, frame and joint of a bad value)."""
        n = self.frame_count
        if n == 0:
            return "a motion holds whole frames of 216 floats, at least one"
        if n > MAX_MOTION_FRAMES:
            return f"{n} frames, more than the {MAX_MOTION_FRAMES} allowed"
        return _rate_fault(self.fps) or _frames_fault(self.frames)

    def to_bytes(self) -> bytes:
        """The file's bytes. Raises MotionError for a motion check() refuses."""
        fault = self.check()
        if fault:
            raise MotionError(f"refusing to write the motion: {fault}")
        head = MOTION_MAGIC + struct.pack("<IIfII", MOTION_VERSION, self.frame_count, self.fps, 216, 0)
        return head + self.frames.astype("<f4", copy=False).tobytes()

    def write(self, path: PathLike) -> None:
        """Writes the file whole: to PATH.part beside it, then renamed over
        `path`, so `path` is either the old file or the whole new one.
        Raises MotionError (nothing written) for a motion check() refuses."""
        name = os.fspath(path)
        try:
            data = self.to_bytes()
        except MotionError as e:
            raise MotionError(f"{name}: {e}") from None
        temp = name + ".part"
        try:
            with open(temp, "wb") as f:
                f.write(data)
            os.replace(temp, name)
        except BaseException:
            if os.path.exists(temp):
                os.remove(temp)
            raise

    @classmethod
    def from_bytes(cls, data: Union[bytes, bytearray, memoryview]) -> "Motion":
        """Decodes a motion file held in memory; raises MotionError naming the
        first fault (size, header, a value that is not finite, a rotation
        block that is not a rotation)."""
        b = bytes(data)
        kind = wrong_kind(b[:4096], "motion") if len(b) >= MOTION_HEADER_SIZE else ""
        if kind:
            raise MotionError(kind)  # named, as the kit names it, not picked apart
        fault = _header_fault(b)
        if fault:
            raise MotionError(f"not a usable motion file: {fault}")
        frames_count, fps = struct.unpack_from("<I", b, 8)[0], struct.unpack_from("<f", b, 12)[0]
        want = MOTION_HEADER_SIZE + frames_count * _FRAME_BYTES
        if len(b) != want:
            raise MotionError(f"not a usable motion file: {len(b)} bytes where {frames_count} frames take {want}"
                              + (" (truncated)" if len(b) < want else " (trailing bytes)"))
        frames = np.frombuffer(b, "<f4", frames_count * 216, MOTION_HEADER_SIZE).astype(np.float32)
        frames = frames.reshape(frames_count, 18, 3, 4)
        fault = _frames_fault(frames)
        if fault:
            raise MotionError(f"not a usable motion file: {fault}")
        return cls(frames, fps)

    @classmethod
    def read(cls, path: PathLike) -> "Motion":
        """Reads and decodes the motion file at `path`; only as many bytes as
        its header announces are read. Errors start with the path."""
        name = os.fspath(path)
        if not os.path.exists(name):
            raise FileNotFoundError(f"{name}: no such file")
        if not os.path.isfile(name):
            raise MotionError(f"{name}: not a regular file")
        with open(name, "rb") as f:
            head = f.read(MOTION_HEADER_SIZE)
            size = os.fstat(f.fileno()).st_size
            if len(head) == MOTION_HEADER_SIZE:
                if head[:4] != MOTION_MAGIC:
                    kind = wrong_kind(head + f.read(4096 - MOTION_HEADER_SIZE), "motion")
                    if kind:
                        raise MotionError(f"{name}: {kind}")
                fault = _header_fault(head)
                if fault:
                    raise MotionError(f"{name}: not a usable motion file: {fault}")
                want = MOTION_HEADER_SIZE + struct.unpack_from("<I", head, 8)[0] * _FRAME_BYTES
                if size > want:  # the kit's whole-file reader refuses a file longer than announced
                    raise MotionError(f"{name}: {size} bytes, more than the {want} allowed")
            data = head + f.read()
        try:
            return cls.from_bytes(data)
        except MotionError as e:
            raise MotionError(f"{name}: {e}") from None


def _header_fault(b: bytes) -> str:
    if len(b) < MOTION_HEADER_SIZE:
        return f"{len(b)} bytes, shorter than the {MOTION_HEADER_SIZE}-byte header"
    if b[:4] != MOTION_MAGIC:
        return "it does not start with ZRVA"
    version, frames, fps, floats, reserved = struct.unpack_from("<IIfII", b, 4)
    if version == 1:
        return "version 1: made by an older zrv motion; make it again"
    if version != MOTION_VERSION:
        return f"version {version}, this reader knows {MOTION_VERSION}"
    if floats != 216:
        return f"{floats} floats per frame, not 216"
    if reserved != 0:
        return "the reserved word is not 0"
    if frames == 0 or frames > MAX_MOTION_FRAMES:
        return f"frame count {frames} is not within 1..{MAX_MOTION_FRAMES}"
    return _rate_fault(fps)
