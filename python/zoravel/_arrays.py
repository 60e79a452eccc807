"""Argument checks: every array is checked before the library sees it.

Wrong types (not an array, another dtype, a non-integer scalar) are
TypeErrors; wrong shapes, memory order, alignment, read-only outputs, outputs
overlapping inputs and values out of a C type's range are ValueErrors.
"""
from __future__ import annotations

import numbers
from typing import Any, Optional, Sequence, Tuple

import numpy as np

Shape = Tuple[Optional[int], ...]

INT32 = (-(2**31), 2**31 - 1)
UINT32 = (0, 2**32 - 1)
_RANGES = {np.dtype(np.int32): INT32, np.dtype(np.int16): (-(2**15), 2**15 - 1)}


def _shapes(shapes: Sequence[Shape]) -> str:
    return " or ".join("(" + ", ".join("n" if d is None else str(d) for d in s) + (",)" if len(s) == 1 else ")")
                       for s in shapes)


def _fits(shape: Tuple[int, ...], want: Shape) -> bool:
    """Whether `shape` is `want`, where a None in `want` matches any length."""
    return len(shape) == len(want) and all(w is None or w == d for d, w in zip(shape, want))


def checked(a: Any, name: str, dtype: type, shapes: Sequence[Shape], writeable: bool = False) -> np.ndarray:
    """`a` itself when it is a numpy array of `dtype` (native byte order) in
    one of `shapes`, C-contiguous and aligned (and writeable when asked)."""
    want = np.dtype(dtype)
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name} must be a numpy array of {want.name}, not {type(a).__name__}")
    if a.dtype != want:
        raise TypeError(f"{name} must be {want.name} in native byte order, not {a.dtype.str}")
    if not any(_fits(a.shape, s) for s in shapes):
        raise ValueError(f"{name} must have shape {_shapes(shapes)}, not {a.shape}")
    if not a.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous (np.ascontiguousarray makes such a copy)")
    if not a.flags.aligned:
        raise ValueError(f"{name} must be aligned to its element size")
    if writeable and not a.flags.writeable:
        raise ValueError(f"{name} is read-only")
    return a


def output(a: Any, name: str, dtype: type, shape: Shape) -> np.ndarray:
    """A new array of `shape` when `a` is None, else `a` checked as a
    writeable output of exactly that shape."""
    if a is None:
        return np.empty(shape, dtype=dtype)
    return checked(a, name, dtype, [shape], writeable=True)


def apart(out: np.ndarray, out_name: str, *inputs: Tuple[np.ndarray, str]) -> None:
    """Refuses an output that shares memory with an input of the same call."""
    for a, name in inputs:
        if np.may_share_memory(out, a):
            raise ValueError(f"{out_name} must not overlap {name}")


def integer(v: Any, name: str, bounds: Tuple[int, int]) -> int:
    """`v` as an int, when it is an integer (not a bool) within `bounds`."""
    if isinstance(v, bool) or not isinstance(v, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(v).__name__}")
    lo, hi = bounds
    if not lo <= int(v) <= hi:
        raise ValueError(f"{name} must be within {lo}..{hi}, not {v}")
    return int(v)


def int_vector(v: Any, name: str, dtype: type, shapes: Sequence[Shape]) -> np.ndarray:
    """An integer array of `dtype` in one of `shapes`: `v` itself when it is
    such an array, else a new one from a sequence of integers (each within
    the type's range)."""
    if isinstance(v, np.ndarray):
        return checked(v, name, dtype, shapes)
    if isinstance(v, (str, bytes)) or not isinstance(v, Sequence):
        raise TypeError(f"{name} must be a numpy array of {np.dtype(dtype).name} or a sequence of integers")
    flat = [x for row in v for x in row] if v and isinstance(v[0], Sequence) else list(v)
    sizes = {int(np.prod(s)) for s in shapes}
    if len(flat) not in sizes:
        raise ValueError(f"{name} must hold {' or '.join(str(n) for n in sorted(sizes))} integers, not {len(flat)}")
    bounds = _RANGES[np.dtype(dtype)]
    values = [integer(x, f"{name}[{i}]", bounds) for i, x in enumerate(flat)]
    return np.array(values, dtype=dtype).reshape(shapes[0])


def address(a: np.ndarray) -> int:
    return a.ctypes.data
