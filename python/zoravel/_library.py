"""Finding and loading the shared library and the motion core, and their
exports as ctypes functions.

The library is looked for, in this order:
  1. the file named by the environment variable ZORAVEL_LIBRARY;
  2. beside this package (a wheel built by the project carries it there);
  3. the system's loader, by its soname (an installed library).
The first that loads is used; when none does, the error names every place
looked at and why each failed. A ZORAVEL_LIBRARY that is set but does not
load is an error on its own: the person who set it meant that file.

The motion core (include/zoravel_motion.h: motion files, source poses, the
rest alignment) is a module of its own, found the same way: the file named by
ZORAVEL_MOTION_LIBRARY, beside the library in use, beside this package, the
system's loader.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import List, Optional

ABI_REVISION = 0x20002
ENVIRONMENT_VARIABLE = "ZORAVEL_LIBRARY"

MOTION_ENVIRONMENT_VARIABLE = "ZORAVEL_MOTION_LIBRARY"
MOTION_REVISION = 0x10000

if sys.platform == "win32":
    _FILE_NAMES = ("zoravel.dll",)
    _SONAME = "zoravel.dll"
    _MOTION_FILE_NAMES = ("zoravel_motion.dll",)
else:
    _FILE_NAMES = ("libzoravel.so.2", "libzoravel.so")
    _SONAME = "libzoravel.so.2"
    _MOTION_FILE_NAMES = ("libzoravel_motion.so.2", "libzoravel_motion.so")

_P = ctypes.c_void_p
_U32 = ctypes.c_uint32
_I32 = ctypes.c_int32
# (name, result type, argument types), as include/zoravel.h declares them.
_EXPORTS = (
    ("zrv_abi", _U32, ()),
    ("zrv_validate", _I32, (_P, _U32)),
    ("zrv_pose", _I32, (_P, _U32, _P, _I32, _P, _U32)),
    ("zrv_evaluate", _I32, (_P, _U32, _P, _I32, _P, _U32, _P, _U32)),
    ("zrv_to_part", _I32, (_P, _P, _U32, _P)),
    ("zrv_web_target", _I32, (_P, _U32, _P, _U32, _I32, _P, _P, _P, _U32, _P)),
    ("zrv_web_segment", _I32, (_P, _P, _P, _P, _U32, _U32, _P)),
)
_U64 = ctypes.c_uint64
# The motion core's, as include/zoravel_motion.h declares them.
_MOTION_EXPORTS = (
    ("zrvm_revision", _U32, ()),
    ("zrvm_motion_header", _I32, (_P, _U64, _P)),
    ("zrvm_motion_read", _I32, (_P, _U64, _P, _U64, _P)),
    ("zrvm_motion_check", _I32, (_P, _U32, ctypes.c_float, _P)),
    ("zrvm_motion_write", _I32, (_P, _U32, ctypes.c_float, _P, _U64, _P)),
    ("zrvm_pose_from_local", _I32, (_P, _P, _P, _P)),
    ("zrvm_pose_from_world", _I32, (_P, _P, _P, _P)),
    ("zrvm_pose_from_matrices", _I32, (_P, _P, _P, _P)),
    ("zrvm_segment_target", _I32, (_I32,)),
    ("zrvm_rest_alignment", _I32, (_P, _P, _P)),
    ("zrvm_body_rotations", _I32, (_P, _P, _P, _U32, _P, _P)),
    ("zrvm_pose_from_body", _I32, (_P, _P, _P, _U32, _P, _P, _P)),
    ("zrvm_play_frame", _I32, (_P, _P, _U32, _P)),
)


class ZrvmHost(ctypes.Structure):
    _fields_ = [("has", ctypes.c_uint32), ("has_end", ctypes.c_uint32),
                ("pos", ctypes.c_double * 54), ("end", ctypes.c_double * 54)]


class ZrvmMotionInfo(ctypes.Structure):
    _fields_ = [("frame_count", ctypes.c_uint32), ("fps", ctypes.c_float), ("file_size", ctypes.c_uint64),
                ("value", ctypes.c_uint32), ("frame", ctypes.c_uint32), ("joint", ctypes.c_uint32),
                ("worst", ctypes.c_double), ("determinant", ctypes.c_double)]


class ZrvmRig(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("flags", ctypes.c_uint32), ("source_rest", ctypes.c_float * 54)]


class LibraryError(OSError):
    """The shared library could not be found or loaded, or is not one this
    package can use (missing export, another interface revision)."""


class Library:
    """A loaded build of the library.

    `path` is what was loaded (a file, or the soname given to the system's
    loader), `where` how it was found. The seven exports are attributes with
    their C signatures (pointers are addresses or None): zrv_abi,
    zrv_validate, zrv_pose, zrv_evaluate, zrv_to_part, zrv_web_target,
    zrv_web_segment. The rest of the package calls them; a host that needs
    the raw C interface (such as the conformance replay) may too.
    """

    zrv_abi: ctypes._CFuncPtr  # type: ignore[name-defined]
    zrv_validate: ctypes._CFuncPtr  # type: ignore[name-defined]
    zrv_pose: ctypes._CFuncPtr  # type: ignore[name-defined]
    zrv_evaluate: ctypes._CFuncPtr  # type: ignore[name-defined]
    zrv_to_part: ctypes._CFuncPtr  # type: ignore[name-defined]
    zrv_web_target: ctypes._CFuncPtr  # type: ignore[name-defined]
    zrv_web_segment: ctypes._CFuncPtr  # type: ignore[name-defined]

    _exports = _EXPORTS
    _revision = ("zrv_abi", ABI_REVISION)
    _kind = "a Zoravel library"
    _name = "the Zoravel library"

    def __init__(self, path: str, where: str) -> None:
        self.path = path
        self.where = where
        try:
            self._cdll = ctypes.CDLL(path)
        except OSError as e:
            raise LibraryError(f"{path}: cannot load it: {e}") from None
        for name, restype, argtypes in self._exports:
            try:
                fn = getattr(self._cdll, name)
            except AttributeError:
                raise LibraryError(f"{path}: no export {name}: not {self._kind}") from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        call, wanted = self._revision
        revision = getattr(self, call)()
        if revision != wanted:
            raise LibraryError(
                f"{path}: interface revision 0x{revision:x}; this package needs 0x{wanted:x}")

    def __repr__(self) -> str:
        return f"<zoravel.Library {self.path!r} ({self.where})>"


class MotionCore(Library):
    """A loaded build of the motion core: its exports (zrvm_*) with their C
    signatures, as Library has the library's."""

    _exports = _MOTION_EXPORTS
    _revision = ("zrvm_revision", MOTION_REVISION)
    _kind = "the Zoravel motion core"
    _name = "the Zoravel motion core"

    def __repr__(self) -> str:
        return f"<zoravel.MotionCore {self.path!r} ({self.where})>"


_lock = threading.Lock()
_library: Optional[Library] = None
_motion_core: Optional[MotionCore] = None


def _package_dir() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def _find(kind: type = Library, variable: str = ENVIRONMENT_VARIABLE, names: tuple = _FILE_NAMES,
          soname: str = _SONAME, beside: Optional[str] = None) -> Library:
    """The first build of `kind` that loads: the file `variable` names, one
    of `names` in the folder `beside` (the library in use, for the motion
    core) and beside the package, then `soname` from the system's loader."""
    tried: List[str] = []
    chosen = os.environ.get(variable)
    if chosen:
        try:
            return kind(chosen, variable)
        except LibraryError as e:
            raise LibraryError(f"{variable}={e}") from None
    tried.append(f"{variable} (not set)")
    folders = [(beside, "beside the library")] if beside else []
    for folder, where in folders + [(_package_dir(), "beside the package")]:
        for name in names:
            candidate = os.path.join(folder, name)
            if not os.path.exists(candidate):
                tried.append(f"{candidate} (no such file)")
                continue
            try:
                return kind(candidate, where)
            except LibraryError as e:
                tried.append(str(e))
    try:
        return kind(soname, "the system's loader")
    except LibraryError as e:
        tried.append(f"the system's loader: {e}")
    raise LibraryError(
        f"cannot find {kind._name}; looked at: " + "; ".join(tried) +
        f". Set {variable} to its path (a build makes build/linux/{names[0]})")


def library() -> Library:
    """The library every call of the package uses, found on first use (see
    the module's search order) unless load_library chose one."""
    global _library
    with _lock:
        if _library is None:
            _library = _find()
        return _library


def load_library(path: Optional[str] = None) -> Library:
    """Loads the library at `path` (or searches again, when None) and makes
    it the one the package uses from now on. Raises LibraryError."""
    global _library
    global _motion_core
    lib = Library(os.fspath(path), "load_library") if path is not None else _find()
    with _lock:
        _library = lib
        _motion_core = None  # found again, beside this library first
    return lib


def motion_core() -> MotionCore:
    """The motion core every motion call of the package uses, found on first
    use (see the module's search order), beside the library in use first."""
    global _motion_core
    lib = library()
    with _lock:
        if _motion_core is None:
            # A file's folder; a bare soname was found by the system's loader.
            folder = os.path.dirname(os.path.abspath(lib.path)) if os.path.dirname(lib.path) else None
            _motion_core = _find(MotionCore, MOTION_ENVIRONMENT_VARIABLE, _MOTION_FILE_NAMES,
                                 _MOTION_FILE_NAMES[0], folder)
        return _motion_core


def abi() -> int:
    """The library's interface revision (ABI_REVISION, 0x20002)."""
    return int(library().zrv_abi())
