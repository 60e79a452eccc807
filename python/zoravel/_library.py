"""Finding and loading the shared library, and its seven exports as ctypes
functions.

The library is looked for, in this order:
  1. the file named by the environment variable ZORAVEL_LIBRARY;
  2. beside this package (a wheel built by the project carries it there);
  3. the system's loader, by its soname (an installed library).
The first that loads is used; when none does, the error names every place
looked at and why each failed. A ZORAVEL_LIBRARY that is set but does not
load is an error on its own: the person who set it meant that file.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import List, Optional

ABI_REVISION = 0x20002
ENVIRONMENT_VARIABLE = "ZORAVEL_LIBRARY"

if sys.platform == "win32":
    _FILE_NAMES = ("zoravel.dll",)
    _SONAME = "zoravel.dll"
else:
    _FILE_NAMES = ("libzoravel.so.2", "libzoravel.so")
    _SONAME = "libzoravel.so.2"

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

    def __init__(self, path: str, where: str) -> None:
        self.path = path
        self.where = where
        try:
            self._cdll = ctypes.CDLL(path)
        except OSError as e:
            raise LibraryError(f"{path}: cannot load it: {e}") from None
        for name, restype, argtypes in _EXPORTS:
            try:
                fn = getattr(self._cdll, name)
            except AttributeError:
                raise LibraryError(f"{path}: no export {name}: not a Zoravel library") from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        revision = self.zrv_abi()
        if revision != ABI_REVISION:
            raise LibraryError(
                f"{path}: interface revision 0x{revision:x}; this package needs 0x{ABI_REVISION:x}")

    def __repr__(self) -> str:
        return f"<zoravel.Library {self.path!r} ({self.where})>"


_lock = threading.Lock()
_library: Optional[Library] = None


def _package_dir() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def _find() -> Library:
    tried: List[str] = []
    chosen = os.environ.get(ENVIRONMENT_VARIABLE)
    if chosen:
        try:
            return Library(chosen, ENVIRONMENT_VARIABLE)
        except LibraryError as e:
            raise LibraryError(f"{ENVIRONMENT_VARIABLE}={e}") from None
    tried.append(f"{ENVIRONMENT_VARIABLE} (not set)")
    for name in _FILE_NAMES:
        candidate = os.path.join(_package_dir(), name)
        if not os.path.exists(candidate):
            tried.append(f"{candidate} (no such file)")
            continue
        try:
            return Library(candidate, "beside the package")
        except LibraryError as e:
            tried.append(str(e))
    try:
        return Library(_SONAME, "the system's loader")
    except LibraryError as e:
        tried.append(f"the system's loader: {e}")
    raise LibraryError(
        "cannot find the Zoravel library; looked at: " + "; ".join(tried) +
        f". Set {ENVIRONMENT_VARIABLE} to its path (a build makes build/linux/libzoravel.so.2)")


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
    lib = Library(os.fspath(path), "load_library") if path is not None else _find()
    with _lock:
        _library = lib
    return lib


def abi() -> int:
    """The library's interface revision (ABI_REVISION, 0x20002)."""
    return int(library().zrv_abi())
