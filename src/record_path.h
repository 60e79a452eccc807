// Which vector path a call took, for the tests of the path choice alone.
//
// The shipped library compiles none of this: ZRV_RECORD_PATH is empty, so it
// keeps no state and exports its seven functions. A copy built with
// ZORAVEL_RECORD_PATH (cmake/ZoravelPaths.cmake, zrv_recording_library) keeps
// the path of the latest validation pass and the latest skinning pass in
// writable data and exports one more function to read them. Paths are
// recorded as their SkinPath numbers, whatever paths a target has.
#pragma once

#if defined(ZORAVEL_RECORD_PATH)
namespace {
// The latest path per stage (0: the record checks of validation, 1: the
// skinning), -1 when none ran since it was last taken.
int32_t g_recorded_path[2] = {-1, -1};
}  // namespace
#define ZRV_RECORD_PATH(stage, path) (g_recorded_path[(stage)] = (int32_t)(path))

// The path the latest call took at `stage` (0 validation, 1 skinning), or -1
// when no call reached that stage since the last reading; clears it. Any
// other stage gives -2.
extern "C" ZRV_API int32_t zrv_test_take_path(int32_t stage) {
    if (stage != 0 && stage != 1) return -2;
    const int32_t path = g_recorded_path[stage];
    g_recorded_path[stage] = -1;
    return path;
}
#else
#define ZRV_RECORD_PATH(stage, path) ((void)0)
#endif
