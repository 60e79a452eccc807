/*
 * Turns BVH text into a Bvh and poses it. parse drives a Tokens cursor through the HIERARCHY
 * block, with parse_joint recursing once per joint, and then through the MOTION header and the
 * frame values. Any failure is thrown as a BvhFail, which parse_bvh catches along with bad_alloc;
 * it resets the output and returns a one-line message that starts with the name. Joints are
 * appended before their children, and Bvh::pose depends on that order to build each world
 * transform from its parent's.
 */
#include "bvh.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "file_io.h"
#include "motion_file.h"

namespace zimport {
namespace {

// A separate exception type lets parse_bvh catch parse failures without catching unrelated runtime
// errors.
struct BvhFail : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void bvh_fail(const std::string &m) { throw BvhFail(m); }

// This bounds the recursion of parse_joint, so a deeply nested file fails with a message before it
// can exhaust the stack.
constexpr size_t kMaxDepth = 256;

// The struct holds a reference to the text, so it must not outlive it. `at` is the read cursor,
// and `line` counts the newlines that next() skips, for use in messages.
struct Tokens {
    const std::string &s;
    size_t at = 0;
    size_t line = 1;

    bool space(char c) const { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
    // The next token ("" at the end of the text).
    std::string next() {
        while (at < s.size() && space(s[at])) line += s[at++] == '\n';
        const size_t from = at;
        while (at < s.size() && !space(s[at])) ++at;
        return s.substr(from, at - from);
    }
    // A joint's name: the rest of its line, blanks at both ends dropped (3ds
    // Max names joints "Bip01 L UpperArm"); "" when the line holds none.
    std::string name() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
        const size_t from = at;
        while (at < s.size() && s[at] != '\n' && s[at] != '\r' && s[at] != '{') ++at;
        size_t to = at;
        while (to > from && space(s[to - 1])) --to;
        return s.substr(from, to - from);
    }
    std::string where() const { return "line " + std::to_string(line); }
    void expect(const std::string &word) {
        const std::string t = next();
        if (t != word) bvh_fail(where() + ": expected '" + word + "', found '" + shown(t) + "'");
    }
    static std::string shown(const std::string &t) {
        if (t.empty()) return "the end of the file";
        std::string o;
        // Bytes outside printable ASCII become '?' and the token is cut to 40 characters, so a
        // binary file still gives a one-line message: a 45-character token shows as its first 40
        // characters plus "...".
        for (char c : t.substr(0, 40)) o += (c >= 32 && c < 127) ? c : '?';
        return o + (t.size() > 40 ? "..." : "");
    }
    double number() {
        const std::string t = next();
        char *end = nullptr;
        errno = 0;
        const double v = std::strtod(t.c_str(), &end);
        // This rejects an empty token (the end of the text), trailing characters ("1.5x" leaves
        // *end at 'x'), and the "inf" or "nan" that strtod accepts.
        if (t.empty() || *end || !std::isfinite(v)) bvh_fail(where() + ": '" + shown(t) + "' is not a finite number");
        return v;
    }
};

// The index matches BvhJoint::channels: 0..2 are X/Y/Z position and 3..5 are X/Y/Z rotation, with
// -1 for any other word.
int channel_code(const std::string &c) {
    static const char *const kNames[6] = {"Xposition", "Yposition", "Zposition", "Xrotation", "Yrotation", "Zrotation"};
    for (int k = 0; k < 6; ++k)
        if (c == kNames[k]) return k;
    return -1;
}

void parse_joint(Tokens &t, Bvh &b, int parent, size_t depth, const std::string &name) {
    if (depth > kMaxDepth) bvh_fail(t.where() + ": the hierarchy is nested deeper than " + std::to_string(kMaxDepth));
    if (b.joints.size() >= kMaxBvhJoints) bvh_fail(t.where() + ": more than " + std::to_string(kMaxBvhJoints) + " joints");
    // The code indexes b.joints[self] rather than holding a reference, because the recursive calls
    // push_back and may reallocate the vector.
    const int self = (int)b.joints.size();
    b.joints.push_back(BvhJoint());
    b.joints[self].name = name;
    b.joints[self].parent = parent;
    t.expect("{");
    t.expect("OFFSET");
    for (double &v : b.joints[self].offset) v = t.number();
    // CHANNELS is required for every joint, even when the count is 0.
    if (t.next() != "CHANNELS") bvh_fail(t.where() + ": joint '" + Tokens::shown(name) + "' has no CHANNELS line");
    const double n = t.number();
    // The count arrives as a double, so it must be whole and within 0..6; "3.5" fails here.
    if (n != std::floor(n) || n < 0 || n > 6) bvh_fail(t.where() + ": joint '" + Tokens::shown(name) + "': channel count is not 0..6");
    // This is a running total: a root with 6 channels gives its first child first_channel 6.
    b.joints[self].first_channel = b.channel_count;
    bool seen[6] = {};
    for (int k = 0; k < (int)n; ++k) {
        const std::string c = t.next();
        const int code = channel_code(c);
        if (code < 0) bvh_fail(t.where() + ": joint '" + Tokens::shown(name) + "': unknown channel '" + Tokens::shown(c) + "'");
        if (seen[code]) bvh_fail(t.where() + ": joint '" + Tokens::shown(name) + "': channel " + c + " twice");
        seen[code] = true;
        b.joints[self].channels.push_back(code);
    }
    b.channel_count += (uint32_t)n;
    // Children and End Sites follow until the closing brace. A second End Site in one joint
    // overwrites the first end offset.
    for (;;) {
        const std::string w = t.next();
        if (w == "}") return;
        if (w == "JOINT") {
            const std::string child = t.name();
            if (child.empty()) bvh_fail(t.where() + ": a JOINT without a name");
            parse_joint(t, b, self, depth + 1, child);
        } else if (w == "End") {
            t.expect("Site");
            t.expect("{");
            t.expect("OFFSET");
            for (double &v : b.joints[self].end) v = t.number();
            b.joints[self].has_end = true;
            t.expect("}");
        } else {
            bvh_fail(t.where() + ": expected JOINT, End Site or '}', found '" + Tokens::shown(w) + "'");
        }
    }
}

void parse(const std::string &text, Bvh &b) {
    Tokens t{text};
    t.expect("HIERARCHY");
    t.expect("ROOT");
    const std::string root = t.name();
    if (root.empty()) bvh_fail(t.where() + ": the ROOT has no name");
    parse_joint(t, b, -1, 0, root);
    // A hierarchy in which every joint has 0 channels fails here.
    if (b.channel_count == 0) bvh_fail("the hierarchy has no channels");
    t.expect("MOTION");
    t.expect("Frames:");
    const double frames = t.number();
    if (frames != std::floor(frames) || frames < 1)
        bvh_fail(t.where() + ": the frame count is not a whole number of at least 1");
    if (frames > zkit::kMaxMotionFrames)
        bvh_fail(t.where() + ": " + std::to_string((uint64_t)std::min(frames, 1e18)) + " frames, more than the " +
                 std::to_string(zkit::kMaxMotionFrames) + " a motion file holds");
    t.expect("Frame");
    t.expect("Time:");
    b.frame_time = t.number();
    // The negated test also rejects any value that does not compare, and the frame time must lie
    // in (1e-6, 10].
    if (!(b.frame_time > 1e-6 && b.frame_time <= 10)) bvh_fail(t.where() + ": frame time is not within (0, 10] seconds");
    b.frames = (uint32_t)frames;
    // Every value takes at least two bytes (a digit and a separator): a frame
    // count the rest of the file cannot hold is refused before allocating.
    const uint64_t count = (uint64_t)b.frames * b.channel_count;
    // For example, 100 frames of 60 channels is 6000 values; with 11999 bytes left the limit is
    // 5999 + 1 = 6000, so the file passes.
    if (count > (text.size() - t.at) / 2 + 1)
        bvh_fail("the header announces " + std::to_string(b.frames) + " frames of " + std::to_string(b.channel_count) +
                 " values; the file is too short to hold them");
    b.values.resize((size_t)count);
    for (size_t i = 0; i < count; ++i) {
        // This is a peek: next() only detects the end of the text, and rewinding `at` lets
        // number() read the same token and report a non-number in its own words.
        const size_t before = t.at;
        if (t.next().empty())
            bvh_fail("the file ends in frame " + std::to_string(i / b.channel_count) + " of " + std::to_string(b.frames) +
                     " (" + std::to_string(i) + " of " + std::to_string(count) + " values)");
        t.at = before;
        b.values[i] = t.number();
    }
    // Values after the announced frames (exporters that write one frame more
    // than they count) are left unread; the count says so.
    for (const char *p = text.data() + t.at, *e = text.data() + text.size(); p < e;) {
        while (p < e && t.space(*p)) ++p;
        if (p == e) break;
        ++b.ignored_values;
        while (p < e && !t.space(*p)) ++p;
    }
}

// The product goes through the temporary r, so o may be the same array as a or b, as in pose's
// mul33(local, r, local).
void mul33(const double *a, const double *b, double *o) {
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    for (int k = 0; k < 9; ++k) o[k] = r[k];
}

}  // namespace

// f must be -1 or below frames, because values is indexed directly from f.
void Bvh::pose(int64_t f, std::vector<double> &rot, std::vector<double> &pos) const {
    const double kDeg = 3.14159265358979323846 / 180;
    rot.assign(9 * joints.size(), 0);
    pos.assign(3 * joints.size(), 0);
    for (size_t j = 0; j < joints.size(); ++j) {
        const BvhJoint &J = joints[j];
        // local starts as the identity and t starts at the offset; position channels add to t.
        double local[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {J.offset[0], J.offset[1], J.offset[2]};
        if (f >= 0)
            for (size_t k = 0; k < J.channels.size(); ++k) {
                const double v = values[(size_t)f * channel_count + J.first_channel + k];
                const int c = J.channels[k];
                if (c < 3) {
                    t[c] += v;
                    continue;
                }
                // The turn is about axis c-3, and p, q are the two other axes in cyclic order. For
                // Zrotation (c = 5), p = 0 and q = 1, which gives the right-handed turn of the XY
                // plane.
                const double a = v * kDeg, cs = std::cos(a), sn = std::sin(a);
                double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
                const int p = (c - 3 + 1) % 3, q = (c - 3 + 2) % 3;  // the plane the axis turns
                r[3 * p + p] = cs, r[3 * p + q] = -sn, r[3 * q + p] = sn, r[3 * q + q] = cs;
                // Multiplying on the right applies the channels in file order, R = R1 R2 R3.
                mul33(local, r, local);
            }
        double *W = &rot[9 * j], *P = &pos[3 * j];
        if (J.parent < 0) {
            for (int k = 0; k < 9; ++k) W[k] = local[k];
            for (int k = 0; k < 3; ++k) P[k] = t[k];
            continue;
        }
        // The parent's index is lower, so its rot and pos are already filled. A joint's position
        // uses only the parent's rotation; its own rotation moves its children.
        const double *PW = &rot[9 * (size_t)J.parent], *PP = &pos[3 * (size_t)J.parent];
        mul33(PW, local, W);
        for (int r = 0; r < 3; ++r) P[r] = PP[r] + PW[3 * r] * t[0] + PW[3 * r + 1] * t[1] + PW[3 * r + 2] * t[2];
    }
}

// out is reset on entry and on every failure, so a caller never sees a partly parsed Bvh.
bool parse_bvh(const std::string &text, const std::string &name, Bvh &out, std::string &error) {
    out = Bvh();
    try {
        parse(text, out);
    } catch (const BvhFail &f) {
        out = Bvh();
        error = name + ": " + f.what();
        return false;
    } catch (const std::bad_alloc &) {
        out = Bvh();
        error = name + ": out of memory";
        return false;
    }
    return true;
}

bool read_bvh(const std::string &path, Bvh &out, std::string &error) {
    std::vector<unsigned char> bytes;
    // The read is capped at kMaxBvhBytes (256 MiB).
    if (!zkit::read_file(path, kMaxBvhBytes, bytes, error)) return false;
    return parse_bvh(std::string(bytes.begin(), bytes.end()), path, out, error);
}

}  // namespace zimport
