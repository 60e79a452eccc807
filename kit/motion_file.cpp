#include "motion_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "file_io.h"

namespace zkit {
namespace {

uint32_t get_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
float get_f32(const uint8_t *p) {
    const uint32_t u = get_u32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back((uint8_t)(v >> (8 * k)));
}
void put_f32(std::vector<uint8_t> &out, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_u32(out, u);
}

std::string rate_fault(float fps) {
    if (!(std::isfinite(fps) && fps > 0 && fps <= kMaxMotionFps))
        return "frame rate " + fps_text(fps) + " is not within (0, 1000] frames per second";
    return "";
}

constexpr const char *kNotMotion = "not a usable motion file: ";

// "" for a frame whose values are finite and whose rotation blocks are proper
// rotations, else what is wrong with it.
std::string frame_fault(const float *m, uint32_t frame) {
    for (uint32_t j = 0; j < 18; ++j) {
        const float *a = m + 12 * j;
        const std::string where = "frame " + std::to_string(frame) + " joint " + std::to_string(j) + ": ";
        for (int k = 0; k < 12; ++k)
            if (!std::isfinite(a[k])) return where + "a value is not finite";
        double worst = 0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double dot = 0;
                for (int k = 0; k < 3; ++k) dot += (double)a[4 * r + k] * a[4 * c + k];
                worst = std::fmax(worst, std::fabs(dot - (r == c ? 1.0 : 0.0)));
            }
        const double det = (double)a[0] * ((double)a[5] * a[10] - (double)a[6] * a[9]) -
                           (double)a[1] * ((double)a[4] * a[10] - (double)a[6] * a[8]) +
                           (double)a[2] * ((double)a[4] * a[9] - (double)a[5] * a[8]);
        if (!(worst <= kMotionRotationTolerance) || !(det > 0)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "rotation block is not a rotation (|R R^T - I| %.3g, determinant %.3g)",
                          worst, det);
            return where + buf;
        }
    }
    return "";
}

// The header's fault as one line ("" when sound); `want` is then the file
// size it announces. A file of another kind is named, not picked apart.
std::string header_fault(const uint8_t *data, size_t size, uint64_t &want) {
    if (data == nullptr || size < kMotionHeaderSize)
        return kNotMotion + std::to_string(size) + " bytes, shorter than the " + std::to_string(kMotionHeaderSize) +
               "-byte header";
    if (std::memcmp(data, kMotionMagic, 4) != 0) return wrong_kind(data, size, Wanted::motion);
    const uint32_t version = get_u32(data + 4), frames = get_u32(data + 8), floats = get_u32(data + 16);
    std::string fault;
    if (version == 1) fault = std::string("version 1: ") + kMotionOldVersion;
    else if (version != kMotionVersion)
        fault = "version " + std::to_string(version) + ", this reader knows " + std::to_string(kMotionVersion);
    else if (floats != kMotionFrameFloats) fault = std::to_string(floats) + " floats per frame, not 216";
    else if (get_u32(data + 20) != 0) fault = "the reserved word is not 0";
    else if (frames == 0 || frames > kMaxMotionFrames)
        fault = "frame count " + std::to_string(frames) + " is not within 1.." + std::to_string(kMaxMotionFrames);
    else fault = rate_fault(get_f32(data + 12));
    want = kMotionHeaderSize + (uint64_t)frames * kMotionFrameBytes;
    return fault.empty() ? "" : kNotMotion + fault;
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
    if (m.poses.size() / kMotionFrameFloats > kMaxMotionFrames)
        return std::to_string(m.poses.size() / kMotionFrameFloats) + " frames, more than the " +
               std::to_string(kMaxMotionFrames) + " allowed";
    std::string e = rate_fault(m.fps);
    for (uint32_t f = 0; e.empty() && f < m.frame_count(); ++f) e = frame_fault(m.frame(f), f);
    return e;
}

bool parse_motion(const uint8_t *data, size_t size, Motion &out, std::string &error) {
    out = Motion();
    auto refuse = [&](const std::string &why) {
        error = kNotMotion + why;
        return false;
    };
    uint64_t want = 0;
    const std::string header = header_fault(data, size, want);
    if (!header.empty()) {
        error = header;
        return false;
    }
    const uint32_t frames = get_u32(data + 8);
    const float fps = get_f32(data + 12);
    if (size != want)
        return refuse(std::to_string(size) + " bytes where " + std::to_string(frames) + " frames take " +
                      std::to_string(want) + (size < want ? " (truncated)" : " (trailing bytes)"));
    std::vector<float> poses((size_t)frames * kMotionFrameFloats);
    for (size_t i = 0; i < poses.size(); ++i) poses[i] = get_f32(data + kMotionHeaderSize + 4 * i);
    for (uint32_t f = 0; f < frames; ++f) {
        const std::string e = frame_fault(poses.data() + (size_t)f * kMotionFrameFloats, f);
        if (!e.empty()) return refuse(e);
    }
    out.fps = fps;
    out.poses = std::move(poses);
    return true;
}

std::vector<uint8_t> encode_motion(const Motion &m) {
    std::vector<uint8_t> out;
    out.reserve(kMotionHeaderSize + 4 * m.poses.size());
    for (char c : kMotionMagic) out.push_back((uint8_t)c);
    put_u32(out, kMotionVersion);
    put_u32(out, m.frame_count());
    put_f32(out, m.fps);
    put_u32(out, kMotionFrameFloats);
    put_u32(out, 0);
    for (float v : m.poses) put_f32(out, v);
    return out;
}

bool read_motion(const std::string &path, Motion &out, std::string &error) {
    out = Motion();
    // The header first: it says how long the file must be, and only that much
    // is read (a longer file is refused by read_file, a shorter one below).
    // A few kilobytes more tell what a file of another kind is.
    uint8_t head[4096];
    size_t got = 0;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    uint64_t want = kMaxMotionBytes;
    const std::string header = header_fault(head, got, want);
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
    const std::string fault = check_motion(motion);
    if (!fault.empty()) {
        error = path + ": refusing to write the motion: " + fault;
        return false;
    }
    const std::vector<uint8_t> bytes = encode_motion(motion);
    return write_file(path, bytes.data(), bytes.size(), error);
}

}  // namespace zkit
