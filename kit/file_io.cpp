/*
 * Reads and writes files for the kit's tools. It opens only regular files under a byte limit and
 * reads them whole, refusing a file that changes size while it is read. A rig blob's header is
 * judged from its first 4096 bytes before memory is taken for the rest. When a file is not the
 * kind wanted, file_kind sniffs its first bytes and wrong_kind turns that kind into a message
 * naming what it is and the command that makes the wanted kind. Writes go to a ".part" file that
 * is renamed over the target, and zkit_read_file wraps read_file for C callers.
 */
#include "file_io.h"
#include "file_io_c.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include <sys/stat.h>

#include "motion_file.h"
#include "zoravel.h"

namespace zkit {
namespace {

// Size and kind of the file behind an open stream, or false with errno set.
bool regular_size(std::FILE *f, uint64_t &size, bool &regular) {
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(_fileno(f), &st) != 0) return false;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return false;
    regular = S_ISREG(st.st_mode);
#endif
    // st_size is signed; a negative value becomes 0 instead of wrapping to nearly 2^64.
    size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return true;
}

// Opens the regular file at `path` of at most `max_bytes` bytes, looking
// before opening so that Linux and Windows say the same about directories.
std::FILE *open_regular(const std::string &path, uint64_t max_bytes, uint64_t &size, std::string &error) {
    // status() follows symbolic links, so a link to a regular file is accepted; an error from
    // status() is reported as no such file.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        error = path + ": no such file";
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = path + ": not a regular file";
        return nullptr;
    }
    // The opened stream is checked again below because the path may be replaced between status()
    // and fopen(); the size comes from that same fstat, so max_bytes limits what was actually
    // opened.
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = path + ": cannot open: " + std::strerror(errno);
        return nullptr;
    }
    bool regular = false;
    if (!regular_size(f, size, regular)) {
        error = path + ": cannot read: " + std::strerror(errno);
    } else if (!regular) {
        error = path + ": not a regular file";
    } else if (size > max_bytes) {
        error = path + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
                " allowed";
    } else {
        return f;
    }
    // Every refusal after fopen ends here, so the stream is closed; on success the caller owns f
    // and must fclose it.
    std::fclose(f);
    return nullptr;
}

// Reads the rest of an open file of `size` bytes into `out`, of which the
// first `have` bytes are there already; false when the file is shorter or
// longer than `size` by now.
bool read_rest(std::FILE *f, uint64_t size, size_t have, std::vector<unsigned char> &out, const std::string &path,
               std::string &error) {
    try {
        // Precondition: have <= size, or want below wraps; resize keeps the first `have` bytes
        // already in out.
        out.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        error = path + ": " + std::to_string(size) + " bytes: not enough memory to read it";
        return false;
    }
    const size_t want = out.size() - have;
    const size_t got = want == 0 ? 0 : std::fread(out.data() + have, 1, want, f);
    // One byte more than the size means the file grew while it was read.
    unsigned char extra;
    // got < want means the file shrank or a read failed, and a successful one-byte read past
    // `size` means it grew. Example: size 100, have 0, file now 101 bytes: got is 100 but the
    // extra read returns 1, so the read is refused.
    if (got != want || std::ferror(f) || std::fread(&extra, 1, 1, f) != 0) {
        error = path + ": changed or failed while it was read";
        return false;
    }
    return true;
}

// Assembles a little-endian word byte by byte, so the result does not depend on the host's byte
// order and needs no alignment.
uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The header's verdict on a file of `size` bytes that starts with `head`
// (the first min(size, kHead) bytes): "" when the rest may be read.
constexpr size_t kHead = 4096;  // enough to tell a glTF's JSON from other text
std::string judge_header(const unsigned char *head, size_t n, uint64_t size) {
    if (n < 4 || std::memcmp(head, ZRV_MAGIC, 4) != 0) return wrong_kind(head, n, Wanted::rig_blob);
    // The file size, not n, is compared; since n is min(size, kHead), any size of at least `words`
    // leaves magic, version and total_size in head.
    constexpr size_t words = offsetof(RigHeader, total_size) + 4;  // magic, version, total_size
    if (size < words) return std::to_string(size) + " bytes, shorter than a rig blob's header: cut short";
    const uint32_t version = le32(head + offsetof(RigHeader, version)), total = le32(head + offsetof(RigHeader, total_size));
    if (version != 2 && version != 3)
        return "rig blob version " + std::to_string(version) + "; this program reads versions 2 and 3";
    const uint64_t header = version == 3 ? ZRV_HEADER_SIZE_V3 : ZRV_HEADER_SIZE_V2;
    if (size < header)
        return std::to_string(size) + " bytes, shorter than the " + std::to_string(header) +
               "-byte header of a version " + std::to_string(version) + " rig blob: cut short";
    // Example: total_size 1000 in a 900-byte file is reported as cut short, and total_size 900 in
    // a 1000-byte file as something appended.
    if (total != size)
        return "the header says the blob has " + std::to_string(total) + " bytes (total_size) but the file has " +
               std::to_string(size) + ": " + (total > size ? "cut short" : "something appended");
    return "";
}

// The first bytes of a regular file (up to kHead); false when it cannot be read.
bool read_head(const std::string &path, unsigned char (&head)[kHead], size_t &n) {
    std::error_code ec;
    n = 0;
    // A directory or missing path gives false with n = 0; a readable file gives n up to kHead,
    // which is 0 for an empty file.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    n = std::fread(head, 1, kHead, f);
    std::fclose(f);
    return true;
}

}  // namespace

FileKind file_kind(const unsigned char *head, size_t n) {
    // text keeps all n bytes, zeros included; the magic checks come first, so a rig blob or motion
    // file is never taken for text.
    const std::string text(reinterpret_cast<const char *>(head), n);
    const auto starts = [&](const char *m) { return text.rfind(m, 0) == 0; };
    if (n == 0) return FileKind::empty;
    if (n >= 4 && std::memcmp(head, ZRV_MAGIC, 4) == 0) return FileKind::rig_blob;
    if (n >= 4 && std::memcmp(head, kMotionMagic, 4) == 0) return FileKind::motion;
    if (starts("glTF")) return FileKind::gltf_binary;
    if (starts("\x89PNG")) return FileKind::png;
    if (starts("BM")) return FileKind::bmp;
    // BVH and JSON may follow leading whitespace. A '{' counts as a glTF model only when "asset"
    // appears within the first kHead bytes.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return FileKind::other;
    if (text.compare(first, 9, "HIERARCHY") == 0) return FileKind::bvh;
    if (text[first] == '{')
        return text.find("\"asset\"") != std::string::npos ? FileKind::gltf_json : FileKind::json;
    return FileKind::other;
}

FileKind file_kind(const std::string &path) {
    unsigned char head[kHead];
    size_t n = 0;
    // An unreadable or non-regular path is classed as other, not as empty.
    return read_head(path, head, n) ? file_kind(head, n) : FileKind::other;
}

std::string wrong_kind(const std::string &path, Wanted wanted) {
    unsigned char head[kHead];
    size_t n = 0;
    read_head(path, head, n);
    return wrong_kind(head, n, wanted);
}

std::string wrong_kind(const unsigned char *head, size_t n, Wanted wanted) {
    static const char *const kWanted[] = {"a rig blob", "a motion file", "a model"};
    // kWanted is indexed by the Wanted value, so its strings follow the order rig_blob, motion,
    // model.
    const std::string not_wanted = std::string(", not ") + kWanted[(int)wanted];
    const FileKind kind = file_kind(head, n);
    // A model or a capture is the start of a rig or a motion: name the command.
    const char *make = wanted == Wanted::rig_blob ? "; make a rig with zrv import"
                                                  : "; make a motion file from its clip with zrv motion";
    // A recognised kind other than the one wanted returns at once, while the wanted kind breaks
    // out to the fallback below. BVH, JSON and pictures are refused for every wanted kind, and a
    // BVH always gets the hint to zrv motion.
    switch (kind) {
    case FileKind::empty: return "empty file (0 bytes)" + not_wanted;
    case FileKind::rig_blob:
        if (wanted != Wanted::rig_blob) return "this is a rig blob" + not_wanted;
        break;
    case FileKind::motion:
        if (wanted != Wanted::motion) return "this is a motion file" + not_wanted;
        break;
    case FileKind::gltf_binary:
        if (wanted != Wanted::model) return std::string("this is a model (binary glTF)") + make;
        break;
    case FileKind::gltf_json:
        if (wanted != Wanted::model) return std::string("this is a model (glTF JSON)") + make;
        break;
    case FileKind::bvh:
        return std::string("this is BVH motion capture") + (wanted == Wanted::model ? not_wanted : "") +
               "; make a motion file with zrv motion";
    case FileKind::json: return "this is JSON text" + not_wanted;
    case FileKind::png: return "this is a PNG picture" + not_wanted;
    case FileKind::bmp: return "this looks like a BMP picture" + not_wanted;
    case FileKind::other: break;
    }
    // The kind wanted, or a file nothing here recognises: what it lacks.
    const std::string text(reinterpret_cast<const char *>(head), n);
    if (wanted == Wanted::rig_blob) {
        // A magic starting with "ZRV" and a printable fourth byte is quoted back in the message; a
        // non-printable byte is never echoed.
        if (n >= 4 && text.rfind("ZRV", 0) == 0 && head[3] >= 0x20 && head[3] < 0x7f)
            return "magic '" + text.substr(0, 4) + "' is not 'ZRV2': not a rig blob this program reads";
        return "not a rig blob: it does not start with 'ZRV2'";
    }
    if (wanted == Wanted::motion) return "not a usable motion file: it does not start with ZRVA";
    return "not a model";
}

bool read_file(const std::string &path, uint64_t max_bytes, std::vector<unsigned char> &out,
               std::string &error) {
    out.clear();
    uint64_t size = 0;
    std::FILE *f = open_regular(path, max_bytes, size, error);
    if (f == nullptr) return false;
    const bool ok = read_rest(f, size, 0, out, path, error);
    std::fclose(f);
    // Swapping with an empty vector frees the capacity that clear() would keep, so a failed read
    // holds no memory.
    if (!ok) std::vector<unsigned char>().swap(out);
    return ok;
}

bool read_blob(const std::string &path, std::vector<unsigned char> &out, std::string &error) {
    out.clear();
    uint64_t size = 0;
    std::FILE *f = open_regular(path, kMaxBlobBytes, size, error);
    if (f == nullptr) return false;
    unsigned char head[kHead];
    const size_t n = static_cast<size_t>(size < kHead ? size : kHead);
    // The head is read from the same stream that read_rest continues, so once the header passes,
    // only size - n bytes remain to read.
    bool ok = n == 0 || std::fread(head, 1, n, f) == n;
    if (!ok) error = path + ": changed or failed while it was read";
    if (ok) {
        const std::string verdict = judge_header(head, n, size);
        if (!verdict.empty()) error = path + ": " + verdict;
        ok = verdict.empty();
    }
    // Only now is memory taken for the whole blob.
    if (ok) {
        try {
            out.assign(head, head + n);
        } catch (const std::bad_alloc &) {
            ok = false;
            error = path + ": not enough memory to read it";
        }
    }
    // && skips read_rest once anything has failed; the stream is closed on every path.
    ok = ok && read_rest(f, size, n, out, path, error);
    std::fclose(f);
    if (!ok) std::vector<unsigned char>().swap(out);
    return ok;
}

std::string refuse_overwriting_input(const std::string &output, const std::vector<Input> &inputs) {
    for (const Input &in : inputs) {
        if (in.path.empty()) continue;
        // When the output does not exist yet, equivalent() returns false or sets ec, so a new
        // output file is never refused.
        std::error_code ec;
        // equivalent() compares what stat() finds behind both names.
        if (std::filesystem::equivalent(output, in.path, ec) && !ec)
            return output + ": the output is the same file as " + in.role + " " + in.path +
                   "; choose another output file (nothing was written)";
    }
    return "";
}

bool write_file(const std::string &path, const void *data, size_t size, std::string &error) {
    // An existing file at path is replaced only by a complete write; on any failure the temp file
    // is removed and path stays as it was.
    const std::string temp = path + ".part";
    std::FILE *f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        // A missing folder is said as every program says it before it starts.
        const std::string why = output_problem(path);
        error = why.empty() ? path + ": cannot write: " + std::strerror(errno) : why + kNothingWritten;
        return false;
    }
    bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
    // fclose flushes buffered data, so its failure counts as a failed write; it runs even after a
    // failed fwrite, so the stream is always closed.
    ok = (std::fclose(f) == 0) && ok;
    std::error_code ec;
    if (ok) std::filesystem::rename(temp, path, ec);  // replaces an existing file, also on Windows
    if (!ok || ec) {
        error = path + ": cannot write" + (ec ? ": " + ec.message() : std::string());
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

std::string output_problem(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // "" means no problem was found; it does not prove the folder is writable, which only the
    // write itself shows.
    if (path.empty()) return "an output file name is empty";
    if (fs::is_directory(path, ec)) return path + ": is a folder, not a file name";
    fs::path folder = fs::path(path).parent_path();
    // A bare file name has no parent path, so the current directory is checked.
    if (folder.empty()) folder = ".";
    if (!fs::exists(folder, ec)) return path + ": folder " + folder.string() + " does not exist";
    if (!fs::is_directory(folder, ec)) return path + ": " + folder.string() + " is not a folder";
    return "";
}

}  // namespace zkit

// data and size must not be null; they are cleared first, so a failure leaves no stale pointer.
extern "C" int zkit_read_file(const char *path, uint64_t max_bytes, unsigned char **data, size_t *size,
                              char *error, size_t error_size) {
    *data = nullptr;
    *size = 0;
    std::vector<unsigned char> bytes;
    std::string reason;
    if (path == nullptr) reason = "no path given";
    if (path != nullptr && zkit::read_file(path, max_bytes, bytes, reason)) {
        // At least one byte is allocated, so a 0-byte file still yields a non-null *data with
        // return 1 and *size 0. The buffer comes from malloc, and the caller releases it with
        // free.
        unsigned char *copy = static_cast<unsigned char *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (copy != nullptr) {
            if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
            *data = copy;
            *size = bytes.size();
            return 1;
        }
        reason = std::string(path) + ": out of memory";
    }
    if (error_size > 0) {
        // The message is cut to fit with its terminator: error_size 16 and a 40-character reason
        // give 15 characters and '\0'. error_size 0 writes nothing.
        const size_t n = reason.size() < error_size - 1 ? reason.size() : error_size - 1;
        std::memcpy(error, reason.data(), n);
        error[n] = '\0';
    }
    return 0;
}
