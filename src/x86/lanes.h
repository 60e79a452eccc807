// The one vector toolkit of the x86-64 paths: W-lane vectors of words,
// integers and floats (GCC vector extensions, so the same generic code
// compiles for SSE2, AVX2 and AVX-512 inside functions with that path's target
// attribute), and the few operations the passes need beyond the operators.
// Arithmetic on F is element-wise IEEE single precision, exactly the scalar
// expression in each lane.
#pragma once

// The compiler's header of x86 vector instructions (nothing behind it is
// linked): the AVX-512 passes use its mask compares, permutes and gathers,
// always inside functions that carry the AVX-512 target themselves.
#include <immintrin.h>

#define ZRV_ALWAYS_INLINE inline __attribute__((always_inline))
// Inlined only into a function of the AVX-512 path (records_avx512,
// skin_avx512), whose target it carries.
#define ZRV_AVX512 __attribute__((target("avx512f,avx512vl"))) ZRV_ALWAYS_INLINE

// The wide vector types never cross a call boundary (every helper is always
// inlined), so the ABI notes about passing them do not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#if !defined(__clang__)
// GCC 12 reports vectors filled lane by lane (fully, before any use) as
// possibly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

template <int W> struct Lanes;
template <> struct Lanes<4> {
    typedef u32 U __attribute__((vector_size(16)));
    typedef i32 I __attribute__((vector_size(16)));
    typedef float F __attribute__((vector_size(16)));
};
template <> struct Lanes<8> {
    typedef u32 U __attribute__((vector_size(32)));
    typedef i32 I __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(32)));
};
template <> struct Lanes<16> {
    typedef u32 U __attribute__((vector_size(64)));
    typedef i32 I __attribute__((vector_size(64)));
    typedef float F __attribute__((vector_size(64)));
};

// The SSE2 register as four words, four signed words and two quadwords.
typedef Lanes<4>::U u4;
typedef Lanes<4>::I s4;
typedef unsigned long long u2 __attribute__((vector_size(16)));

// A vector from possibly unaligned caller memory.
template <class V> ZRV_ALWAYS_INLINE V load_vec(const void *p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline u4 load_u4(const byte *p) { return load_vec<u4>(p); }

// All-ones lanes where the float bits are infinity or NaN.
template <class U> ZRV_ALWAYS_INLINE U infinite_or_nan(U x) {
    const U e = U{} + 0x7f800000u;
    return (U)((x & e) == e);
}

// Whether any lane is non-zero, halving down to one SSE register.
inline bool any_lane(u4 m) {
    const u2 v = (u2)m;
    return (v[0] | v[1]) != 0;
}
ZRV_ALWAYS_INLINE bool any_set(Lanes<4>::U m) { return any_lane(m); }
ZRV_ALWAYS_INLINE bool any_set(Lanes<8>::U m) {
    return any_lane(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7));
}
ZRV_ALWAYS_INLINE bool any_set(Lanes<16>::U m) {
    return any_set(__builtin_shufflevector(m, m, 0, 1, 2, 3, 4, 5, 6, 7) |
                   __builtin_shufflevector(m, m, 8, 9, 10, 11, 12, 13, 14, 15));
}

// All-ones lanes where x < limit, unsigned (SSE2 compares signed: flip the
// sign bits of both sides first; `biased_limit` is limit ^ 0x80000000).
inline u4 below(u4 x, u4 biased_limit) {
    return (u4)((s4)biased_limit > (s4)(x ^ (u4{} + 0x80000000u)));
}

// Bitwise choice: lanes of `mask` all ones take a, all zeros take b.
template <class F, class I> ZRV_ALWAYS_INLINE F select(const I &mask, const F &a, const F &b) {
    return (F)((mask & (I)a) | (~mask & (I)b));
}

// Correctly rounded square root of every lane (the IEEE instruction, never an
// approximation), in inline assembly so that no intrinsic ties the generic
// code to a target. The wide forms go through memory: clang checks register
// operand sizes against the features of the function the asm is written in.
ZRV_ALWAYS_INLINE Lanes<4>::F sqrt_lanes(Lanes<4>::F q) {
#if defined(__AVX__)
    __asm__("vsqrtps %1, %0" : "=x"(q) : "x"(q));
#else
    __asm__("sqrtps %1, %0" : "=x"(q) : "x"(q));
#endif
    return q;
}
ZRV_ALWAYS_INLINE Lanes<8>::F sqrt_lanes(const Lanes<8>::F &q) {
    Lanes<8>::F r;
    __asm__("vsqrtps %1, %%ymm0\n\tvmovups %%ymm0, %0" : "=m"(r) : "m"(q) : "xmm0");
    return r;
}
ZRV_ALWAYS_INLINE Lanes<16>::F sqrt_lanes(const Lanes<16>::F &q) {
    Lanes<16>::F r;
    __asm__("vsqrtps %1, %%zmm0\n\tvmovups %%zmm0, %0" : "=m"(r) : "m"(q) : "xmm0");
    return r;
}

// In-block 4 x 4 transpose of four vectors: afterwards block r of x[c] holds
// element c of block r of x[0..3], in lanes 0..3.
ZRV_ALWAYS_INLINE void transpose_in_blocks(Lanes<16>::F x[4]) {
    const Lanes<16>::F t0 = __builtin_shufflevector(x[0], x[1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
    const Lanes<16>::F t1 = __builtin_shufflevector(x[0], x[1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    const Lanes<16>::F t2 = __builtin_shufflevector(x[2], x[3], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
    const Lanes<16>::F t3 = __builtin_shufflevector(x[2], x[3], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    x[0] = __builtin_shufflevector(t0, t2, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
    x[1] = __builtin_shufflevector(t0, t2, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    x[2] = __builtin_shufflevector(t1, t3, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
    x[3] = __builtin_shufflevector(t1, t3, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
}

}  // namespace
