"""64-bit FNV-1a, as the conformance host computes it, fast enough in numpy
for the tens of megabytes the corpus replay hashes.

FNV-1a is h = (h ^ b) * P per byte, which looks sequential, but the XOR only
touches the low byte: h ^ b = h + d with d = (lo ^ b) - lo, lo = h & 0xFF. So
h_n = h_0 P^n + sum d_i P^(n-i) (mod 2^64), a dot product, once the low bytes
lo_i are known. They follow lo' = ((lo ^ b) * 0xB3) & 0xFF, where bit k of a
product by an odd number is bit k of the factor XOR a function of its lower
bits: bit k of the lo sequence is a running XOR once bits 0..k-1 are known.
"""
from __future__ import annotations

import numpy as np

BASIS = 0xCBF29CE484222325
PRIME = 0x100000001B3
_MASK = (1 << 64) - 1
_CHUNK = 1 << 20
_POWERS = np.multiply.accumulate(np.full(_CHUNK + 1, PRIME, dtype=np.uint64))  # P^1 .. P^(CHUNK+1)
_POWERS = np.concatenate(([np.uint64(1)], _POWERS[:-1]))  # P^0 .. P^CHUNK


def _prefix_xor(t: np.ndarray) -> np.ndarray:
    """Running XOR of a 0/1 uint8 array whose length is a multiple of 64
    (element i: t[0] ^ ... ^ t[i]), 64 bits at a time: within each packed
    word by shifts, across words by a running XOR of the words' parities."""
    words = np.packbits(t, bitorder="little").view("<u8")
    for s in (1, 2, 4, 8, 16, 32):
        words ^= words << np.uint64(s)
    parity = (words >> np.uint64(63)).astype(np.uint8)
    carry = np.bitwise_xor.accumulate(parity) ^ parity  # XOR of all earlier words
    words ^= np.uint64(0) - carry.astype(np.uint64)  # all ones where the carry is 1
    return np.unpackbits(words.view(np.uint8), bitorder="little")


def _chunk(h: int, data: np.ndarray) -> int:
    n = data.size
    b = np.zeros(n + (-n % 64), np.uint8)  # padded for _prefix_xor; the padding is never used
    b[:n] = data
    lo = np.zeros(b.size + 1, dtype=np.uint8)  # lo[i]: the low byte before byte i
    lo[0] = h & 0xFF
    x, t = np.empty_like(b), np.empty_like(b)
    for k in range(8):
        np.bitwise_xor(lo[:-1], b, out=x)
        np.bitwise_and(x, np.uint8((1 << k) - 1), out=x)  # the bits below k of lo ^ b
        np.multiply(x, np.uint8(0xB3), out=t)
        np.bitwise_xor(t, b, out=t)
        np.right_shift(t, np.uint8(k), out=t)
        np.bitwise_and(t, np.uint8(1), out=t)  # how bit k of lo changes
        bits = _prefix_xor(t)
        if (h >> k) & 1:
            bits ^= np.uint8(1)
        np.left_shift(bits, np.uint8(k), out=bits)
        np.bitwise_or(lo[1:], bits, out=lo[1:])
    d = np.bitwise_xor(lo[:n], b[:n]).astype(np.int64)
    d -= lo[:n]
    d = d.view(np.uint64)
    d *= _POWERS[n:0:-1]
    return (h * int(_POWERS[n]) + int(d.sum())) & _MASK


def fnv1a(data: bytes, h: int = BASIS) -> int:
    """The FNV-1a digest of `data`, continuing from `h`."""
    b = np.frombuffer(data, dtype=np.uint8)
    for at in range(0, b.size, _CHUNK):
        h = _chunk(h, b[at:at + _CHUNK])
    return h


def fnv1a_plain(data: bytes, h: int = BASIS) -> int:
    """The same, byte by byte (slow): the reference the fast one is held to."""
    for byte in data:
        h = ((h ^ byte) * PRIME) & _MASK
    return h
