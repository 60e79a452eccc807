/*
 * Finds the library file beside the running program and loads it at run time, filling a Library
 * with its seven exports. Four small helpers hide the Windows and POSIX calls, and load_library
 * uses them in order: open the file, resolve each export, then either copy the filled record to
 * the caller or close the handle. The caller's Library is written only when every export resolves.
 */
#include "library.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#ifndef ZRV_LIBRARY_FILE
#if defined(_WIN32)
#define ZRV_LIBRARY_FILE "zoravel.dll"
#else
#define ZRV_LIBRARY_FILE "libzoravel.so"
#endif
#endif

namespace demo {

namespace {

#if defined(_WIN32)

std::string program_path() {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    // GetModuleFileNameA returns MAX_PATH when the path is cut short and 0 on failure, so both
    // cases give an empty string rather than a wrong path.
    return std::string(buf, n < MAX_PATH ? n : 0);
}
void *open_library(const std::string &path, std::string &error) {
    HMODULE h = LoadLibraryA(path.c_str());
    if (!h) error = "cannot load " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
    return (void *)h;
}
FARPROC find_symbol(void *handle, const char *name) { return GetProcAddress((HMODULE)handle, name); }
void close_library(void *handle) { FreeLibrary((HMODULE)handle); }

#else

std::string program_path() {
    char buf[4096];
    // readlink adds no terminator, so n is the length; on failure (-1) the path is empty and
    // default_library_path returns the bare file name, which the loader then looks for on its
    // search path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? (size_t)n : 0);
}
void *open_library(const std::string &path, std::string &error) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *why = dlerror();
        // dlerror can return null, so a generic message stands in.
        error = why ? why : "cannot load " + path;
    }
    return h;
}
void *find_symbol(void *handle, const char *name) { return dlsym(handle, name); }
void close_library(void *handle) { dlclose(handle); }

#endif

// Copies a resolved symbol into a typed function pointer; memcpy sidesteps
// the object-to-function pointer conversion that ISO C++ leaves conditional.
template <typename Fn, typename Sym>
void assign(Fn &fn, Sym sym) {
    static_assert(sizeof fn == sizeof sym, "function and symbol pointers differ in size");
    std::memcpy(&fn, &sym, sizeof fn);
}

}  // namespace

std::string default_library_path() {
    std::string exe = program_path();
    size_t cut = exe.find_last_of("/\\");
    // cut + 1 keeps the separator: "/opt/app/demo" gives "/opt/app/libzoravel.so".
    std::string dir = cut == std::string::npos ? std::string() : exe.substr(0, cut + 1);
    return dir + ZRV_LIBRARY_FILE;
}

bool load_library(const std::string &path, Library &lib, std::string &error) {
    void *handle = open_library(path, error);
    if (!handle) return false;
    Library l;
    l.path = path;
    l.handle = handle;
    // Only the first missing name is kept, so the error names one export even when several are
    // missing.
    const char *missing = nullptr;
    auto need = [&](auto &fn, const char *name) {
        auto sym = find_symbol(handle, name);
        if (sym)
            assign(fn, sym);
        else if (!missing)
            missing = name;
    };
    need(l.abi, "zrv_abi");
    need(l.validate, "zrv_validate");
    need(l.pose, "zrv_pose");
    need(l.evaluate, "zrv_evaluate");
    need(l.to_part, "zrv_to_part");
    need(l.web_target, "zrv_web_target");
    need(l.web_segment, "zrv_web_segment");
    // Closing here keeps the promise that nothing stays loaded; lib is untouched because only the
    // local l was filled.
    if (missing) {
        error = path + " does not export " + missing;
        close_library(handle);
        return false;
    }
    lib = l;
    return true;
}

}  // namespace demo
