// Which vector path each export takes, read from a copy of the dispatched
// library that records it (src/record_path.h; linked here in place of the
// shipped library, which keeps no state). Below its vertex threshold a call
// stays on SSE2 without asking the CPU; at the threshold and above it takes
// the widest path this CPU and OS support.
//
// That widest path is known here without the library's own rule: from the
// compiler runtime's CPU model (__builtin_cpu_supports, which also asks the
// OS for the register state through xgetbv), or, when the program runs as
// another CPU under qemu-user (dispatch_under_qemu), from ZRV_EXPECT_WIDEST
// (sse2, avx2 or avx512), which the script sets per CPU model.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "paths.h"
#include "rig_writer.h"
#include "zoravel.h"

extern "C" int32_t zrv_test_take_path(int32_t stage);

namespace {

const int32_t kValidation = 0, kSkinning = 1, kNone = -1;

const char *path_name(int32_t path) {
    switch (path) {
    case kNone: return "none";
    case kPathSse2: return "sse2";
    case kPathAvx2: return "avx2";
    case kPathAvx512: return "avx512";
    }
    return "unknown";
}

// The widest path the CPU and OS support, from outside the library.
int32_t widest_path() {
    if (const char *given = std::getenv("ZRV_EXPECT_WIDEST")) {
        const std::string g = given;
        if (g == "sse2") return kPathSse2;
        if (g == "avx2") return kPathAvx2;
        if (g == "avx512") return kPathAvx512;
        ADD_FAILURE() << "ZRV_EXPECT_WIDEST=" << g << " names no path";
        return kNone;
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2"))
        return kPathAvx512;
    if (__builtin_cpu_supports("avx2")) return kPathAvx2;
    return kPathSse2;
#else
    return kNone;
#endif
}

TEST(PathTaken, WidestAtTheThresholdsSse2Below) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "no independent reading of this CPU's paths";
#endif
    const int32_t widest = widest_path();
    ASSERT_NE(widest, kNone);
    std::printf("widest path here: %s\n", path_name(widest));
    const std::vector<float> source = zkit::rest_source_pose();
    std::vector<float> bones(12 * 4), verts(6 * 2048);
    auto evaluate = [&](const zkit::Blob &b) {
        return zrv_evaluate(b.data(), b.size(), source.data(), 0, bones.data(), (uint32_t)bones.size(), verts.data(),
                            (uint32_t)verts.size());
    };
    auto pose = [&](const zkit::Blob &b) {
        return zrv_pose(b.data(), b.size(), source.data(), 0, bones.data(), (uint32_t)bones.size());
    };
    // No outputs: refused after its validation, which is what is looked at.
    auto web_target = [&](const zkit::Blob &b) {
        return zrv_web_target(b.data(), b.size(), nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr);
    };
    auto validate = [](const zkit::Blob &b) { return zrv_validate(b.data(), b.size()); };
    const struct {
        const char *call;
        std::function<int32_t(const zkit::Blob &)> run;
        int32_t status;
        uint32_t vertices;
        int32_t validation, skinning;
    } cases[] = {
        {"zrv_evaluate", evaluate, ZRV_OK, 255, kPathSse2, kPathSse2},
        {"zrv_evaluate", evaluate, ZRV_OK, 256, widest, widest},
        {"zrv_evaluate", evaluate, ZRV_OK, 2048, widest, widest},
        {"zrv_validate", validate, ZRV_OK, 256, kPathSse2, kNone},
        {"zrv_validate", validate, ZRV_OK, 2047, kPathSse2, kNone},
        {"zrv_validate", validate, ZRV_OK, 2048, widest, kNone},
        {"zrv_pose", pose, ZRV_OK, 2047, kPathSse2, kNone},
        {"zrv_pose", pose, ZRV_OK, 2048, widest, kNone},
        {"zrv_web_target", web_target, ZRV_ERR_WEB_ARGS, 2047, kPathSse2, kNone},
        {"zrv_web_target", web_target, ZRV_ERR_WEB_ARGS, 2048, widest, kNone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.call << " on " << c.vertices << " vertices");
        const zkit::Blob blob = zkit::write(zkit::small_rig(3, 4, c.vertices));
        zrv_test_take_path(kValidation), zrv_test_take_path(kSkinning);
        EXPECT_EQ(c.run(blob), c.status);
        const int32_t validation = zrv_test_take_path(kValidation), skinning = zrv_test_take_path(kSkinning);
        EXPECT_EQ(validation, c.validation) << "validated on " << path_name(validation);
        EXPECT_EQ(skinning, c.skinning) << "skinned on " << path_name(skinning);
    }
    // A blob refused before its records takes no path.
    zkit::Blob broken = zkit::write(zkit::small_rig(3, 4, 2048));
    broken.put_u32(zkit::hdr::bone_count, 0);
    EXPECT_EQ(evaluate(broken), ZRV_ERR_COUNTS);
    EXPECT_EQ(zrv_test_take_path(kValidation), kNone);
    EXPECT_EQ(zrv_test_take_path(kSkinning), kNone);
}

}  // namespace
