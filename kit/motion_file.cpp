/*
 * Turns motion files into Motion values and back through the motion core's zrvm_motion_* calls,
 * putting each core status into one line of words. read_motion reads the header first to learn the
 * exact size the file announces, reads only that much through read_file, and hands the bytes to
 * parse_motion. write_motion checks with check_motion, encodes, then writes whole through
 * write_file. Bytes of another kind are named by wrong_kind instead of being decoded.
 */
#include "motion_file.h"

#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "zoravel_motion.h"

namespace zkit {
namespace {

// Starts every refusal of bytes that do look like a motion file; files of another kind get
// wrong_kind's line without it.
constexpr const char *kNotMotion = "not a usable motion file: ";

// The core's refusal in words, one line ("" for ZRVM_OK). `size` is the
// number of bytes that were given, for the size faults.
std::string words(int32_t st, const ZrvmMotionInfo &i, uint64_t size) {
    // Built for every status but used only by the finite and rotation faults, which the core
    // places at a frame and joint.
    const std::string where = "frame " + std::to_string(i.frame) + " joint " + std::to_string(i.joint) + ": ";
    switch (st) {
    case ZRVM_OK: return "";
    case ZRVM_ERR_MOTION_SHORT:
        return std::to_string(size) + " bytes, shorter than the " + std::to_string(kMotionHeaderSize) + "-byte header";
    case ZRVM_ERR_MOTION_OLD: return std::string("version 1: ") + kMotionOldVersion;
    case ZRVM_ERR_MOTION_VERSION:
        return "version " + std::to_string(i.value) + ", this reader knows " + std::to_string(kMotionVersion);
    case ZRVM_ERR_MOTION_FLOATS: return std::to_string(i.value) + " floats per frame, not 216";
    case ZRVM_ERR_MOTION_RESERVED: return "the reserved word is not 0";
    case ZRVM_ERR_MOTION_FRAMES:
        return "frame count " + std::to_string(i.value) + " is not within 1.." + std::to_string(kMaxMotionFrames);
    case ZRVM_ERR_MOTION_RATE: return "frame rate " + fps_text(i.fps) + " is not within (0, 1000] frames per second";
    // Example: 1000 bytes given where 2 frames take 24 + 2 × 864 = 1752 bytes ends in
    // "(truncated)"; 2000 bytes would end in "(trailing bytes)".
    case ZRVM_ERR_MOTION_LENGTH:
        return std::to_string(size) + " bytes where " + std::to_string(i.frame_count) + " frames take " +
               std::to_string(i.file_size) + (size < i.file_size ? " (truncated)" : " (trailing bytes)");
    case ZRVM_ERR_MOTION_FINITE: return where + "a value is not finite";
    case ZRVM_ERR_MOTION_ROTATION: {
        char buf[96];
        std::snprintf(buf, sizeof buf, "rotation block is not a rotation (|R R^T - I| %.3g, determinant %.3g)",
                      i.worst, i.determinant);
        return where + buf;
    }
    default: return "status " + std::to_string(st);
    }
}

// The header's fault as one line ("" when sound); `want` is then the file
// size it announces (untouched when there is no header to read). A file of another kind is named, not picked apart.
std::string header_fault(const uint8_t *data, size_t size, uint64_t &want) {
    ZrvmMotionInfo info;
    const int32_t st = zrvm_motion_header(data, size, &info);
    if (st == ZRVM_ERR_MOTION_MAGIC) return wrong_kind(data, size, Wanted::motion);
    // A header too short to read announces no size, so `want` keeps the caller's limit.
    if (st != ZRVM_ERR_MOTION_SHORT) want = info.file_size;
    return st == ZRVM_OK ? "" : kNotMotion + words(st, info, size);
}

}  // namespace

std::string fps_text(double fps) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", fps);
    return text;
}

std::string check_motion(const Motion &m) {
    if (m.poses.empty() || m.poses.size() % kMotionFrameFloats != 0)
        return "a motion holds whole frames of 216 floats, at least one";
    const size_t frames = m.poses.size() / kMotionFrameFloats;
    if (frames > kMaxMotionFrames)
        return std::to_string(frames) + " frames, more than the " + std::to_string(kMaxMotionFrames) + " allowed";
    ZrvmMotionInfo info;
    // The size passed is 0 because there are no file bytes here; size only enters the words of the
    // file-size faults.
    return words(zrvm_motion_check(m.poses.data(), (uint32_t)frames, m.fps, &info), info, 0);
}

bool parse_motion(const uint8_t *data, size_t size, Motion &out, std::string &error) {
    out = Motion();
    ZrvmMotionInfo info;
    int32_t st = zrvm_motion_header(data, size, &info);
    if (st == ZRVM_ERR_MOTION_MAGIC) {
        error = wrong_kind(data, size, Wanted::motion);
        return false;
    }
    std::vector<float> poses;
    // Poses are allocated only once the header is sound and the byte count equals the size it
    // announces, so a large frame_count in a short buffer allocates nothing.
    if (st == ZRVM_OK && size == info.file_size) {
        poses.resize((size_t)info.frame_count * kMotionFrameFloats);
        st = zrvm_motion_read(data, size, poses.data(), poses.size(), &info);
    } else if (st == ZRVM_OK) {
        st = ZRVM_ERR_MOTION_LENGTH;
    }
    if (st != ZRVM_OK) {
        error = kNotMotion + words(st, info, size);
        return false;
    }
    out.fps = info.fps;
    out.poses = std::move(poses);
    return true;
}

std::vector<uint8_t> encode_motion(const Motion &m) {
    // Header plus 4 bytes per float; the core writes into exactly this buffer, and any refusal
    // yields an empty vector.
    std::vector<uint8_t> out(kMotionHeaderSize + (size_t)4 * m.poses.size());
    ZrvmMotionInfo info;
    if (zrvm_motion_write(m.poses.data(), m.frame_count(), m.fps, out.data(), out.size(), &info) != ZRVM_OK) return {};
    return out;
}

bool read_motion(const std::string &path, Motion &out, std::string &error) {
    out = Motion();
    // The header first: it says how long the file must be, and only that much
    // is read (a longer file is refused by read_file, a shorter one below).
    // A few kilobytes more tell what a file of another kind is.
    uint8_t head[4096];
    // A file that cannot be opened leaves got at 0; read_file below then reports why.
    size_t got = 0;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    // The largest legal motion file is the limit until a sound header announces the exact size.
    uint64_t want = kMaxMotionBytes;
    const std::string header = header_fault(head, got, want);
    // A header fault is reported here only when a whole header was read; a shorter file goes on to
    // read_file and parse_motion, which name its fault.
    if (got >= kMotionHeaderSize && !header.empty()) {
        error = path + ": " + header;
        return false;
    }
    std::vector<unsigned char> bytes;
    if (!read_file(path, want, bytes, error)) return false;
    if (!parse_motion(bytes.data(), bytes.size(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool write_motion(const std::string &path, const Motion &motion, std::string &error) {
    // Checking first matters: encode_motion returns no bytes for a refused motion, and writing
    // those would replace the file with an empty one.
    const std::string fault = check_motion(motion);
    if (!fault.empty()) {
        error = path + ": refusing to write the motion: " + fault;
        return false;
    }
    const std::vector<uint8_t> bytes = encode_motion(motion);
    return write_file(path, bytes.data(), bytes.size(), error);
}

}  // namespace zkit
