"""Motion files (.zrvm): a track of source poses at a fixed frame rate, as
`zrv motion` writes them and `zrv render --motion`, the kit, the JavaScript
package and the browser viewer read them.

Layout (every field little-endian; the file is exactly this long): "ZRVA",
uint32 version 2, uint32 frame count (1..108000), float32 frames per second
(finite, > 0, <= 1000), uint32 216 (floats per frame), uint32 0; then per
frame 18 joints x 12 float32 (a 3x4 matrix each, row-major), every value
finite and every rotation block a proper rotation. Version 1 files meant
something else by a frame and are refused with the words to make them again.

The rules are the motion core's (include/zoravel_motion.h), the same code
the kit and the JavaScript package call; here are the file handling and the
refusals in words.
"""
from __future__ import annotations

import ctypes
import os
from typing import Any, Union

import numpy as np

from . import _arrays as arg
from ._kinds import wrong_kind
from ._library import ZrvmMotionInfo, motion_core

MOTION_MAGIC = b"ZRVA"
MOTION_VERSION = 2
MOTION_HEADER_SIZE = 24
MAX_MOTION_FRAMES = 108000
_FRAME_BYTES = 4 * 216

PathLike = Union[str, "os.PathLike[str]"]


class MotionError(ValueError):
    """A motion file that cannot be used, or a motion that cannot be written:
    one line naming the first fault (frame and joint for a value)."""


# The core's statuses for motion files (include/zoravel_motion.h).
_LENGTH = 11


def _words(status: int, i: ZrvmMotionInfo, size: int) -> str:
    """The core's refusal as one line; `size` is how many bytes were given."""
    where = f"frame {i.frame} joint {i.joint}: "
    return {
        3: lambda: f"{size} bytes, shorter than the {MOTION_HEADER_SIZE}-byte header",
        4: lambda: "it does not start with ZRVA",
        5: lambda: "version 1: made by an older zrv motion; make it again",
        6: lambda: f"version {i.value}, this reader knows {MOTION_VERSION}",
        7: lambda: f"{i.value} floats per frame, not 216",
        8: lambda: "the reserved word is not 0",
        9: lambda: f"frame count {i.value} is not within 1..{MAX_MOTION_FRAMES}",
        10: lambda: f"frame rate {i.fps:g} is not within (0, 1000] frames per second",
        11: lambda: (f"{size} bytes where {i.frame_count} frames take {i.file_size}"
                     + (" (truncated)" if size < i.file_size else " (trailing bytes)")),
        12: lambda: where + "a value is not finite",
        13: lambda: where + f"rotation block is not a rotation (|R R^T - I| {i.worst:.3g}, determinant {i.determinant:.3g})",
    }.get(status, lambda: f"status {status}")()


def _header(head: bytes) -> "tuple[int, ZrvmMotionInfo]":
    info = ZrvmMotionInfo()
    return motion_core().zrvm_motion_header(head, len(head), ctypes.byref(info)), info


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
        info = ZrvmMotionInfo()
        frames = np.ascontiguousarray(self.frames)
        status = motion_core().zrvm_motion_check(arg.address(frames), n, self.fps, ctypes.byref(info))
        return _words(status, info, 0) if status else ""

    def to_bytes(self) -> bytes:
        """The file's bytes. Raises MotionError for a motion check() refuses."""
        fault = self.check()
        if fault:
            raise MotionError(f"refusing to write the motion: {fault}")
        frames = np.ascontiguousarray(self.frames)
        data = ctypes.create_string_buffer(MOTION_HEADER_SIZE + self.frame_count * _FRAME_BYTES)
        info = ZrvmMotionInfo()
        status = motion_core().zrvm_motion_write(arg.address(frames), self.frame_count, self.fps, data, len(data),
                                                 ctypes.byref(info))
        if status:
            raise MotionError(f"refusing to write the motion: {_words(status, info, 0)}")
        return data.raw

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
        status, info = _header(b[:MOTION_HEADER_SIZE])
        if status == 0 and len(b) != info.file_size:
            status = _LENGTH
        if status == 0:
            frames = np.empty((info.frame_count, 18, 3, 4), np.float32)
            status = motion_core().zrvm_motion_read(b, len(b), arg.address(frames), frames.size, ctypes.byref(info))
            if status == 0:
                return cls(frames, info.fps)
        raise MotionError(f"not a usable motion file: {_words(status, info, len(b))}")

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
                status, info = _header(head)
                if status:
                    raise MotionError(f"{name}: not a usable motion file: {_words(status, info, len(head))}")
                want = info.file_size
                if size > want:  # the kit's whole-file reader refuses a file longer than announced
                    raise MotionError(f"{name}: {size} bytes, more than the {want} allowed")
            data = head + f.read()
        try:
            return cls.from_bytes(data)
        except MotionError as e:
            raise MotionError(f"{name}: {e}") from None
