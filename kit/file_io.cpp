#include "file_io.h"
#include "file_io_c.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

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
    size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace

bool read_file(const std::string &path, uint64_t max_bytes, std::vector<unsigned char> &out,
               std::string &error) {
    out.clear();
    // A directory cannot be opened for reading on Windows and opens without
    // error on Linux: look before opening so both say the same.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        error = path + ": no such file";
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = path + ": not a regular file";
        return false;
    }
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    uint64_t size = 0;
    bool regular = false;
    bool ok = regular_size(f, size, regular);
    if (!ok) {
        error = path + ": cannot read: " + std::strerror(errno);
    } else if (!regular) {
        error = path + ": not a regular file";
        ok = false;
    } else if (size > max_bytes) {
        error = path + ": " + std::to_string(size) + " bytes, more than the " +
                std::to_string(max_bytes) + " allowed";
        ok = false;
    }
    if (ok) {
        out.resize(static_cast<size_t>(size));
        const size_t got = size == 0 ? 0 : std::fread(out.data(), 1, out.size(), f);
        // One byte more than the size means the file grew while it was read.
        unsigned char extra;
        if (got != out.size() || std::ferror(f) || std::fread(&extra, 1, 1, f) != 0) {
            error = path + ": changed or failed while it was read";
            ok = false;
        }
    }
    std::fclose(f);
    if (!ok) std::vector<unsigned char>().swap(out);
    return ok;
}

bool write_file(const std::string &path, const void *data, size_t size, std::string &error) {
    const std::string temp = path + ".part";
    std::FILE *f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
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

}  // namespace zkit

extern "C" int zkit_read_file(const char *path, uint64_t max_bytes, unsigned char **data, size_t *size,
                              char *error, size_t error_size) {
    *data = nullptr;
    *size = 0;
    std::vector<unsigned char> bytes;
    std::string reason;
    if (path == nullptr) reason = "no path given";
    if (path != nullptr && zkit::read_file(path, max_bytes, bytes, reason)) {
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
        const size_t n = reason.size() < error_size - 1 ? reason.size() : error_size - 1;
        std::memcpy(error, reason.data(), n);
        error[n] = '\0';
    }
    return 0;
}
