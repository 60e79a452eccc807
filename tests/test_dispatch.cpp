// The rule that picks a vector path from the CPU's feature words (cpuid leaf 1
// ECX, XCR0, cpuid leaf 7 EBX), checked on CPUs this machine is not. The bit
// positions below are written from the vendors' manuals, not taken from the
// library: leaf 1 ECX bit 27 OSXSAVE, bit 28 AVX; XCR0 bit 1 SSE, bit 2 AVX
// (YMM), bits 5-7 opmask, ZMM_Hi256, Hi16_ZMM; leaf 7 EBX bit 5 AVX2, bit 16
// AVX512F, bit 31 AVX512VL. That the library asks the CPU for these words and
// nothing runs that a CPU lacks is shown by the dispatched tests under
// qemu-user's CPU models (dispatch_under_qemu).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "paths.h"

namespace {

const uint32_t OSXSAVE = 1u << 27, AVX = 1u << 28, SSE42 = 1u << 20;
const uint32_t X87_SSE = 0x3, YMM = 0x4, OPMASK = 0x20, ZMM_HI256 = 0x40, HI16_ZMM = 0x80;
const uint32_t AVX2 = 1u << 5, BMI2 = 1u << 8, AVX512F = 1u << 16, AVX512DQ = 1u << 17,
               AVX512BW = 1u << 30, AVX512VL = 1u << 31;

struct Cpu {
    std::string name;
    uint32_t leaf1_ecx, xcr0, leaf7_ebx;
    SkinPath want;
};

TEST(Dispatch, PathFromFeatureWords) {
    const uint32_t zmm_state = X87_SSE | YMM | OPMASK | ZMM_HI256 | HI16_ZMM;
    const uint32_t skx = AVX2 | BMI2 | AVX512F | AVX512DQ | AVX512BW | AVX512VL;
    const Cpu cpus[] = {
        {"no OSXSAVE, no AVX (Nehalem)", SSE42, 0, 0, kPathSse2},
        {"AVX without AVX2 (Sandy Bridge)", SSE42 | OSXSAVE | AVX, X87_SSE | YMM, 0, kPathSse2},
        {"AVX2 CPU, OS without XSAVE (xgetbv absent)", SSE42 | AVX, 0, AVX2, kPathSse2},
        {"AVX2 in leaf 7, AVX hidden in leaf 1", SSE42 | OSXSAVE, X87_SSE | YMM, AVX2, kPathSse2},
        {"AVX2, OS saves no YMM state", OSXSAVE | AVX, X87_SSE, AVX2, kPathSse2},
        {"AVX2, OS saves YMM but not SSE state", OSXSAVE | AVX, YMM, AVX2, kPathSse2},
        {"AVX2 (Haswell)", SSE42 | OSXSAVE | AVX, X87_SSE | YMM, AVX2 | BMI2, kPathAvx2},
        {"AVX-512 CPU, OS saves no opmask/ZMM state", OSXSAVE | AVX, X87_SSE | YMM, skx, kPathAvx2},
        {"AVX-512, XCR0 lacking Hi16_ZMM", OSXSAVE | AVX, X87_SSE | YMM | OPMASK | ZMM_HI256, skx, kPathAvx2},
        {"AVX-512, XCR0 lacking opmask", OSXSAVE | AVX, X87_SSE | YMM | ZMM_HI256 | HI16_ZMM, skx, kPathAvx2},
        {"AVX512F without VL (Knights Landing)", OSXSAVE | AVX, zmm_state, AVX2 | AVX512F, kPathAvx2},
        {"AVX512VL without F", OSXSAVE | AVX, zmm_state, AVX2 | AVX512VL, kPathAvx2},
        {"AVX-512 F and VL without AVX2", OSXSAVE | AVX, zmm_state, AVX512F | AVX512VL, kPathSse2},
        {"AVX-512 (Skylake-SP, Zen 4/5)", SSE42 | OSXSAVE | AVX, zmm_state, skx, kPathAvx512},
        {"AVX-512 with further XCR0 states (AMX tiles)", OSXSAVE | AVX, zmm_state | 0x60000u | 0x200u, skx,
         kPathAvx512},
        {"AVX-512 state saved, no AVX in leaf 1", OSXSAVE, zmm_state, skx, kPathSse2},
    };
    for (const Cpu &c : cpus)
        EXPECT_EQ(path_for_features(c.leaf1_ecx, c.xcr0, c.leaf7_ebx), c.want) << c.name;
}

}  // namespace
