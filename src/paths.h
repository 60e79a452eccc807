// The vector path a call takes, and the rule that picks it from the CPU's
// feature words. Needs only <stdint.h> (through zoravel.h), so that a test can
// include it on its own and check the rule against a table of CPUs.
#pragma once

// x86-64 builds vectorise validation and skinning (x86/validate_lanes.h,
// x86/skin_lanes.h), AArch64 builds with NEON (arm64/validate_lanes.h,
// arm64/skin_lanes.h); other targets, and builds that force the portable
// path, run the plain reading alone.
#if defined(__x86_64__) && !defined(ZORAVEL_FORCE_PATH_PORTABLE)
#define ZRV_X86_PATHS 1
#endif
#if defined(__aarch64__) && !defined(ZORAVEL_FORCE_PATH_PORTABLE)
#define ZRV_ARM64_PATHS 1
#endif

namespace {

// The vector path of a call. Validation and skinning of one call take the
// same path; every path gives the same statuses and the same bits. NEON is
// AArch64's only path: every AArch64 CPU has Advanced SIMD, so nothing is asked.
enum SkinPath { kPathSse2, kPathAvx2, kPathAvx512, kPathNeon };

// The feature words the choice depends on, and their bits:
//   leaf1_ecx  cpuid leaf 1, ECX: OSXSAVE (the OS enabled xgetbv and saves
//              the states named in XCR0) and AVX;
//   xcr0       XCR0, low word, as xgetbv returns it (0 when OSXSAVE is
//              clear, since xgetbv then does not exist): the register
//              states the OS saves on a context switch;
//   leaf7_ebx  cpuid leaf 7 subleaf 0, EBX: AVX2, AVX512F, AVX512VL.
const uint32_t kLeaf1Osxsave = 1u << 27, kLeaf1Avx = 1u << 28;
const uint32_t kXcr0SseAvx = 0x6, kXcr0Avx512State = 0xe0;  // XMM+YMM; opmask, ZMM_Hi256, Hi16_ZMM
const uint32_t kLeaf7Avx2 = 1u << 5, kLeaf7Avx512F = 1u << 16, kLeaf7Avx512VL = 1u << 31;

// The widest path whose instructions the CPU has and whose registers the OS
// saves. The instruction tests are the leaf-7 bits: XCR0 cannot stand in for
// them, since AVX2 has no state of its own (an AVX-only CPU enables the same
// YMM state) and the AVX-512 state exists on CPUs without AVX512VL, which
// the AVX-512 path uses. The state tests are XCR0's: a CPU feature whose
// registers the OS does not save must not be used.
inline SkinPath path_for_features(uint32_t leaf1_ecx, uint32_t xcr0, uint32_t leaf7_ebx) {
    const uint32_t osxsave_avx = kLeaf1Osxsave | kLeaf1Avx;
    if ((leaf1_ecx & osxsave_avx) != osxsave_avx) return kPathSse2;
    if ((xcr0 & kXcr0SseAvx) != kXcr0SseAvx) return kPathSse2;
    if ((leaf7_ebx & kLeaf7Avx2) == 0) return kPathSse2;
    const uint32_t f_vl = kLeaf7Avx512F | kLeaf7Avx512VL;
    if ((xcr0 & kXcr0Avx512State) == kXcr0Avx512State && (leaf7_ebx & f_vl) == f_vl) return kPathAvx512;
    return kPathAvx2;
}

}  // namespace
