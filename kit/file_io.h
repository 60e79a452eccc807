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

// Reads a rig blob file, looking before it reads: the header's first words
// are read and checked against the file (magic, version 2 or 3, a length of
// at least the version's header, total_size equal to the file's size) before
// anything is allocated for the rest. A file that fails says what it is
// instead (wrong_kind: empty, a motion file, a glTF model, BVH capture, a
// picture, another file). Refuses what read_file refuses, with a limit of
// kMaxBlobBytes; running out of memory is a failure too, never an exception.
// Same contract as read_file.
bool read_blob(const std::string &path, std::vector<unsigned char> &out, std::string &error);

// What a file is, told from its first bytes (never from its name): the two
// kinds of file this project writes and the files people take for them.
enum class FileKind { empty, rig_blob, motion, gltf_binary, gltf_json, bvh, json, png, bmp, other };

// The kind of a file that starts with `head` (its first `n` bytes; a few
// kilobytes tell a glTF model's JSON from other JSON).
FileKind file_kind(const unsigned char *head, size_t n);
// The kind of the file at `path`, from its first 4096 bytes; FileKind::other
// when it cannot be read (the reader that opens it then says why).
FileKind file_kind(const std::string &path);

// What a program wanted where it got another kind of file.
enum class Wanted { rig_blob, motion, model };

// One line saying what the file is and, where there is one, the command that
// makes the kind wanted: "this is BVH motion capture; make a motion file with
// zrv motion", "this is a motion file, not a model". For a file of the kind
// wanted it says what it lacks ("it does not start with 'ZRV2'").
std::string wrong_kind(const unsigned char *head, size_t n, Wanted wanted);
// The same for the file at `path`, from its first 4096 bytes.
std::string wrong_kind(const std::string &path, Wanted wanted);

// One file a program reads, named for messages ("the model", "the map file").
struct Input {
    std::string role, path;
};

// Before writing `output`: the empty string when it is none of `inputs`, else
// a one-line reason naming both. Files are compared as the file system knows
// them (device and inode, or volume and file index, after following links),
// so another name, a hard link or a symbolic link of an input is caught; an
// output or input that does not exist yet clashes with nothing.
std::string refuse_overwriting_input(const std::string &output, const std::vector<Input> &inputs);

// Before a program does its work: the empty string when a file can be
// written at `path` as far as can be seen without writing (it is not a
// folder, and its folder exists), else a one-line reason starting with the
// path ("out/a.png: folder out does not exist"). Lets a program that writes
// several files check them all first; it then appends kNothingWritten.
std::string output_problem(const std::string &path);

// The end of every refusal that comes before any output was written.
constexpr const char *kNothingWritten = " (nothing was written)";

}  // namespace zkit

#endif
