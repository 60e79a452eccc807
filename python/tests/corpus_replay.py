"""The conformance corpus (conformance/corpus_format.h) replayed through the
package's library, as conformance/host.c replays it: every buffer in a region
with 64 sentinel bytes (0xA5) on each side, `shift` bytes past a 16-byte
boundary; after each call the op, the status and every owned region, margins
included, are hashed. The canonical digest first turns every NaN word inside
the owned regions (not their margins) into 0x7FC00000.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import numpy as np

from fnv import BASIS, fnv1a

MAGIC = b"ZRVCORP1"
MARGIN = 64
SENTINEL = 0xA5
OPS = ("abi", "validate", "pose", "evaluate", "to_part", "web_target", "web_segment")
OP_BUFS = (0, 1, 3, 4, 3, 6, 5)
OP_SCALARS = (0, 1, 3, 4, 1, 4, 2)
NUL, INLINE, POOL, OUT, ALIAS = range(5)
ABI, VALIDATE, POSE, EVALUATE, TO_PART, WEB_TARGET, WEB_SEGMENT = range(7)


@dataclass
class Call:
    op: int
    label: str
    status: int
    # The library's input bytes of each buffer as it saw them (None: null
    # pointer), for tests that reuse the corpus's cases.
    inputs: List[Optional[bytes]]
    scalars: Tuple[int, ...]


@dataclass
class Result:
    calls: int = 0
    canonical: str = ""
    statuses: Dict[str, Dict[int, int]] = field(default_factory=dict)
    hashed_bytes: int = 0


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data, self.p = data, 0

    def u32(self) -> int:
        if len(self.data) - self.p < 4:
            raise ValueError("corpus truncated")
        self.p += 4
        return struct.unpack_from("<I", self.data, self.p - 4)[0]

    def bytes(self, n: int) -> bytes:
        if len(self.data) - self.p < n:
            raise ValueError("corpus truncated")
        self.p += n
        return self.data[self.p - n:self.p]


def replay(lib, corpus: bytes, keep_calls: bool = False) -> Tuple[Result, List[Call]]:
    """Replays `corpus` through `lib` (a zoravel.Library); returns the digest
    and status counts, and every call when `keep_calls`."""
    fns = [lib.zrv_abi, lib.zrv_validate, lib.zrv_pose, lib.zrv_evaluate, lib.zrv_to_part,
           lib.zrv_web_target, lib.zrv_web_segment]
    r = _Reader(corpus)
    if r.bytes(8) != MAGIC:
        raise ValueError("not a corpus file")
    pool = [r.bytes(r.u32()) for _ in range(r.u32())]
    result, calls, stream, digest = Result(), [], bytearray(), BASIS
    arena = np.empty(0, dtype=np.uint8)
    for _ in range(r.u32()):
        op = r.u32()
        label = r.bytes(r.u32()).decode("latin-1")
        nbuf = r.u32()
        if op >= len(OPS) or nbuf != OP_BUFS[op]:
            raise ValueError("bad op or buffer count")
        # Buffers as [kind, shift, len, offset into the arena (None: null), owned].
        bufs, fills, top = [], [], 0
        for i in range(nbuf):
            kind, shift = r.u32(), r.u32()
            if shift > 15:
                raise ValueError("bad shift")
            b = [kind, shift, 0, None, False]
            if kind in (INLINE, POOL, OUT):
                if kind == POOL:
                    item = pool[r.u32()]
                b[2] = r.u32()
                start = (top + 15) & ~15
                b[3], b[4] = start + MARGIN + shift, True
                top = start + b[2] + 2 * MARGIN + 32
                if kind == INLINE:
                    fills.append((b[3], r.bytes(b[2])))
                elif kind == POOL:
                    content = bytearray(item[:b[2]].ljust(b[2], b"\0"))
                    for _ in range(r.u32()):
                        at, v = r.u32(), r.u32()
                        if b[2] < 4 or at > b[2] - 4:
                            raise ValueError("patch outside its buffer")
                        struct.pack_into("<I", content, at, v)
                    fills.append((b[3], bytes(content)))
            elif kind == ALIAS:
                target, offset, b[2] = r.u32(), r.u32(), r.u32()
                t = bufs[target]
                if target >= i or not t[4] or offset > t[2] or b[2] > t[2] - offset:
                    raise ValueError("bad alias")
                b[3] = t[3] + offset
            elif kind != NUL:
                raise ValueError("bad buffer kind")
            bufs.append(b)
        scalars = tuple(r.u32() for _ in range(r.u32()))
        if len(scalars) != OP_SCALARS[op]:
            raise ValueError("bad scalar count")

        if arena.size < top + 16:
            arena = np.empty(2 * (top + 16), dtype=np.uint8)
        base = (-arena.ctypes.data) % 16  # arena offset of a 16-byte boundary
        arena[base:base + top] = SENTINEL
        for at, content in fills:
            arena[base + at:base + at + len(content)] = np.frombuffer(content, np.uint8)
        address = arena.ctypes.data + base
        p = [None if b[3] is None else address + b[3] for b in bufs]
        s = scalars
        if keep_calls:
            inputs = [None if b[3] is None else arena[base + b[3]:base + b[3] + b[2]].tobytes() for b in bufs]
        signed = lambda v: v - (1 << 32) if v >= 1 << 31 else v  # noqa: E731 (int32 scalars)
        if op == ABI:
            status = fns[op]()
        elif op == VALIDATE:
            status = fns[op](p[0], s[0])
        elif op == POSE:
            status = fns[op](p[0], s[0], p[1], signed(s[1]), p[2], s[2])
        elif op == EVALUATE:
            status = fns[op](p[0], s[0], p[1], signed(s[1]), p[2], s[2], p[3], s[3])
        elif op == TO_PART:
            status = fns[op](p[0], p[1], s[0], p[2])
        elif op == WEB_TARGET:
            status = fns[op](p[0], s[0], p[1], s[1], signed(s[2]), p[2], p[3], p[4], s[3], p[5])
        else:
            status = fns[op](p[0], p[1], p[2], p[3], s[0], s[1], p[4])
        status &= 0xFFFFFFFF
        if op != ABI:
            counts = result.statuses.setdefault(OPS[op], {})
            counts[status] = counts.get(status, 0) + 1

        for b in bufs:
            if b[4]:
                _canonicalise(arena, base + b[3], b[2])
        stream += struct.pack("<II", op, status)
        for b in bufs:
            if b[4]:
                stream += memoryview(arena[base + b[3] - MARGIN:base + b[3] + b[2] + MARGIN])
        if len(stream) >= 1 << 22:  # hashed in slices of a few megabytes
            result.hashed_bytes += len(stream)
            digest = fnv1a(stream, digest)
            stream.clear()
        if keep_calls:
            calls.append(Call(op, label, status, inputs, scalars))
        result.calls += 1
    if r.p != len(corpus):
        raise ValueError("trailing bytes after the last call")
    result.hashed_bytes += len(stream)
    result.canonical = f"{fnv1a(stream, digest):016x}"
    return result, calls


def _canonicalise(arena: np.ndarray, at: int, length: int) -> None:
    """NaN words (exponent all ones, fraction not 0) become 0x7FC00000."""
    n = length // 4 * 4
    words = np.frombuffer(arena[at:at + n].tobytes(), "<u4").copy()
    nan = ((words & 0x7F800000) == 0x7F800000) & ((words & 0x007FFFFF) != 0)
    words[nan] = 0x7FC00000
    arena[at:at + n] = np.frombuffer(words.tobytes(), np.uint8)
