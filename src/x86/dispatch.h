// Every question this library asks the CPU, in one place: the feature words
// for path_for_features (paths.h), and which path a call takes.
//
// The choice is made per call, since the library keeps no state. SSE2 is part
// of x86-64 and always there; the wider paths need their instructions (cpuid
// leaf 7) and their register state saved by the OS (XCR0, read by xgetbv),
// and xgetbv itself exists only when the OS set OSXSAVE (cpuid leaf 1). So a
// sound answer takes two cpuid instructions: neither word can be skipped
// (paths.h says why XCR0 cannot replace leaf 7; nothing but leaf 1 says
// whether xgetbv may run). cpuid traps to the hypervisor in a virtual machine
// (about 1.5 us each), which is why small calls do not ask at all.
//
// ZORAVEL_FORCE_PATH_{PORTABLE,SSE2,AVX2,AVX512} (test, gate and benchmark
// builds) pin one path without asking the CPU.
#pragma once

namespace {

// Below these vertex counts the wider paths cannot win back what asking the
// CPU costs in a virtual machine, so such calls stay on SSE2: the check costs
// about 3 us there (two trapped cpuid). zrv_evaluate: AVX-512 saves about
// 13 ns per vertex over SSE2 (validation and skinning, measured with the
// benchmarks), which breaks even near 256 vertices. Calls that validate and
// do little else (zrv_validate, zrv_pose, zrv_web_target): AVX-512
// validation saves about 2 ns per vertex (3.2 against 1.1 on the largest
// rig), which breaks even near 1500 vertices. On bare metal the check costs
// well under 1 us.
const u32 kWideMinVertices = 256, kWideValidationMinVertices = 2048;

#if !defined(ZORAVEL_FORCE_PATH_SSE2) && !defined(ZORAVEL_FORCE_PATH_AVX2) && \
    !defined(ZORAVEL_FORCE_PATH_AVX512)
inline void cpuid(u32 leaf, u32 r[4]) {
    __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(0u));
}

// The widest path this CPU and OS support. Each word is read only when it can
// still change the answer, xgetbv only when OSXSAVE says it exists. OSXSAVE
// implies XSAVE and thus cpuid leaf 0xD, so leaf 7 exists whenever it is asked.
SkinPath cpu_path() {
    u32 r[4];
    cpuid(1, r);
    const u32 leaf1_ecx = r[2];
    u32 xcr0 = 0, xcr0_hi;
    if (leaf1_ecx & kLeaf1Osxsave) __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_hi) : "c"(0u));
    if (path_for_features(leaf1_ecx, xcr0, ~0u) == kPathSse2) return kPathSse2;
    cpuid(7, r);
    return path_for_features(leaf1_ecx, xcr0, r[1]);
}
#endif

// The path of a call: the pinned one, or the widest the CPU and OS support
// once the call has at least `min_vertices` vertices.
SkinPath choose_path(u32 vertex_count, u32 min_vertices) {
#if defined(ZORAVEL_FORCE_PATH_SSE2)
    (void)vertex_count, (void)min_vertices;
    return kPathSse2;
#elif defined(ZORAVEL_FORCE_PATH_AVX2)
    (void)vertex_count, (void)min_vertices;
    return kPathAvx2;
#elif defined(ZORAVEL_FORCE_PATH_AVX512)
    (void)vertex_count, (void)min_vertices;
    return kPathAvx512;
#else
    return vertex_count < min_vertices ? kPathSse2 : cpu_path();
#endif
}

}  // namespace
