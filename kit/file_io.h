// Whole-file reading and writing for host-side programs (demo, tools, tests).
//
// Every program that takes a blob or model path from a person goes through
// these two functions, so a directory, a device, a pipe or a huge file gives
// one clear message instead of an exception, an endless read or a memory
// blow-up, and an output file is either the old one or the whole new one.
#ifndef ZORAVEL_KIT_FILE_IO_H
#define ZORAVEL_KIT_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkit {

// The largest rig blob: its length travels as an unsigned 32-bit count.
constexpr uint64_t kMaxBlobBytes = 0xffffffffu;

// Reads the regular file at `path` into `out` with one sized read.
// Refuses, before reading a byte: a path that does not exist or is not a
// regular file (directories, devices such as /dev/zero, pipes), and a file
// larger than `max_bytes`. A file that changes size while it is read is
// refused too.
// Returns true on success. On failure returns false, leaves `out` empty and
// sets `error` to a one-line reason that starts with the path.
bool read_file(const std::string &path, uint64_t max_bytes, std::vector<unsigned char> &out,
               std::string &error);

// Writes `size` bytes to `path` whole: they go to a temporary file beside it,
// which then replaces `path` in one rename, so `path` never holds a partial
// file. Returns true on success; on failure returns false, removes the
// temporary file, leaves `path` as it was and sets `error` to a one-line reason.
bool write_file(const std::string &path, const void *data, size_t size, std::string &error);

}  // namespace zkit

#endif
