// Run-time loading of the Zoravel library, the way a host that ships the
// library beside its program does it: dlopen/dlsym on Linux,
// LoadLibraryA/GetProcAddress on Windows, through the zrv_*_fn typedefs of
// the public header. Nothing here links against the library.
#pragma once

#ifndef ZORAVEL_STATIC_DECLS
#define ZORAVEL_STATIC_DECLS  // declarations only: every export is called through a pointer
#endif
#include "zoravel.h"

#include <string>

namespace demo {

struct Library {
    std::string path;
    void *handle = nullptr;
    zrv_abi_fn abi = nullptr;
    zrv_validate_fn validate = nullptr;
    zrv_pose_fn pose = nullptr;
    zrv_evaluate_fn evaluate = nullptr;
    zrv_to_part_fn to_part = nullptr;
    zrv_web_target_fn web_target = nullptr;
    zrv_web_segment_fn web_segment = nullptr;
};

// The library file next to the running program (libzoravel.so / zoravel.dll).
std::string default_library_path();

// Loads the library and resolves all seven exports. On failure returns false
// and says why in `error`; nothing stays loaded.
bool load_library(const std::string &path, Library &lib, std::string &error);

}  // namespace demo
