/*
 * Checks a rig blob against the format's rules in a fixed order and returns each defect found,
 * with a status code, where it lies and what is wrong. diagnose reads the header's words into a
 * Header once the header check shows they exist, then runs the steps in turn over one shared Walk,
 * which records defects and, unless every defect is wanted, ends the walk at the first. A bad
 * header, unusable counts or a section outside the blob stop the walk in either mode, because
 * later steps read by them. describe turns a defect into one line.
 */
#include "rig_diagnostics.h"

#include <cstdio>
#include <cstring>

#include "rig_writer.h"
#include "status_names.h"

namespace zkit {
namespace {

// Format limits, as the validator compares them (single precision).
constexpr float kMinScale = 0.05f, kMaxScale = 8.0f;
// An inverse_bind rotation block's determinant must lie in this window.
constexpr float kMinDet = 0.9f, kMaxDet = 1.1f;
// The largest weight a single record may hold.
constexpr float kMaxWeight = 1.00001f;
// The window for the sum of one vertex's weights.
constexpr float kMinSum = 0.9999f, kMaxSum = 1.0001f;

// Nine significant digits tell any two floats apart, so the number shown is the value that was
// compared.
std::string num(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}
std::string num(uint64_t v) { return std::to_string(v); }

// Collects defects; `full` tells the walk to stop after the first.
struct Walk {
    const uint8_t *blob;
    uint32_t length;
    bool all;
    std::vector<Defect> out;

    // Little-endian whatever the host: bytes 01 02 03 04 at `at` give 0x04030201.
    uint32_t u32(uint64_t at) const {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | blob[at + (uint64_t)k];
        return v;
    }
    int32_t i32(uint64_t at) const { return (int32_t)u32(at); }
    // Copies the bits rather than casting a pointer, so unaligned offsets are read as stored.
    float f32(uint64_t at) const {
        const uint32_t bits = u32(at);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // All exponent bits set means infinity or NaN; testing bits avoids comparing a NaN.
    static bool finite_bits(uint32_t bits) { return (bits & 0x7f800000u) != 0x7f800000u; }

    // Records a defect; returns true when the walk must end here.
    bool add(int32_t status, const std::string &where, const std::string &message) {
        out.push_back(Defect{status, where, message});
        // True means stop: the caller returns at once unless every defect is wanted.
        return !all;
    }
    bool done() const { return !all && !out.empty(); }
};

// A range of `count` items of `size` bytes at `start` lies inside the blob.
bool fits(uint32_t length, uint32_t start, uint32_t count, uint32_t size) {
    // start <= length is tested first so length - start cannot wrap, and the product is taken in
    // 64 bits. Example: length 1000, start 900, 30 items of 4 bytes need 120 of the 100 left, so
    // false.
    return start <= length && (uint64_t)count * size <= (uint64_t)(length - start);
}

std::string range_text(const char *what, uint32_t start, uint32_t count, uint32_t size, uint32_t length) {
    return std::string(what) + " at offset " + num((uint64_t)start) + " with " + num((uint64_t)count) +
           " items of " + num((uint64_t)size) + " bytes ends at byte " +
           num((uint64_t)start + (uint64_t)count * size) + ", past the blob's " + num((uint64_t)length) + " bytes";
}

struct Header {
    uint32_t version, bone_count, vertex_count, weight_count, root_bone;
    uint32_t bones, vertices, weights, parts, extra, extra_size, triangles, triangle_count;
    uint32_t part_count, part_map;
    // Cleared when part_count is out of range or the part map runs past the blob; later steps then
    // skip what depends on it.
    bool part_map_ok = true;  // the part map and part_count could be read
};

// Step 1: code 1. Returns false when nothing further can be read.
bool check_header(Walk &w) {
    // Each `return !w.add(...), false` records the defect and returns false in either mode:
    // without a readable header nothing else can be checked.
    if (w.blob == nullptr) return !w.add(1, "blob", "no blob (null pointer)"), false;
    // The length is checked before any header word is read, so the reads below stay inside the
    // blob.
    if (w.length < 280)
        return w.add(1, "header", num((uint64_t)w.length) + " bytes, fewer than the 280 of a version-2 header"), false;
    if (std::memcmp(w.blob, "ZRV2", 4) != 0) return w.add(1, "header magic", "not the bytes \"ZRV2\""), false;
    const uint32_t version = w.u32(zkit::hdr::version);
    if (version != 2 && version != 3)
        return w.add(1, "header version", num((uint64_t)version) + ", not 2 or 3"), false;
    // total_size must equal the given length exactly; missing and trailing bytes are both refused.
    const uint32_t total = w.u32(zkit::hdr::total_size);
    if (total != w.length)
        return w.add(1, "header total_size", num((uint64_t)total) + " differs from the blob's length " +
                                                 num((uint64_t)w.length)),
               false;
    if (version == 3 && w.length < 296)
        return w.add(1, "header", num((uint64_t)w.length) + " bytes, fewer than the 296 of a version-3 header"),
               false;
    return true;
}

// Step 2: the version-3 part map, code 19.
void check_part_map(Walk &w, Header &h) {
    if (h.version != 3) return;
    // In the every-defect mode the walk goes on past a bad count, but the entries are not read.
    if (h.part_count < 19 || h.part_count > 64) {
        h.part_map_ok = false;
        if (w.add(19, "header part_count", num((uint64_t)h.part_count) + ", outside [19, 64]")) return;
    }
    if (w.u32(zkit::hdr::reserved0) != 0 && w.add(19, "header word 72", "reserved word holds " + num((uint64_t)w.u32(zkit::hdr::reserved0)) + ", not 0"))
        return;
    if (w.u32(zkit::hdr::reserved1) != 0 && w.add(19, "header word 73", "reserved word holds " + num((uint64_t)w.u32(zkit::hdr::reserved1)) + ", not 0"))
        return;
    // part_map is checked against the length first so the subtraction below cannot wrap.
    if (h.part_map > w.length) {
        h.part_map_ok = false;
        w.add(19, "header part_map_offset", num((uint64_t)h.part_map) + " past the blob's " + num((uint64_t)w.length) + " bytes");
        return;
    }
    // Dividing the room left instead of multiplying the count avoids overflow: a map at 1000 in a
    // 1040-byte blob has room for 10 entries.
    if (h.part_count > (w.length - h.part_map) / 4) {
        h.part_map_ok = false;
        w.add(19, "part map", range_text("the part map", h.part_map, h.part_count, 4, w.length));
        return;
    }
    if (!h.part_map_ok) return;
    for (uint32_t i = 0; i < h.part_count; ++i) {
        // Entries 0..17 must name themselves and every later entry 0: entry 5 must hold 5, entry
        // 20 must hold 0.
        const uint32_t e = w.u32((uint64_t)h.part_map + 4 * (uint64_t)i), want = i < 18 ? i : 0;
        if (e != want && w.add(19, "part map entry " + num((uint64_t)i),
                               "holds " + num((uint64_t)e) + ", must be " + num((uint64_t)want)))
            return;
    }
}

// Steps 3 and 4: scale (18) and counts (2). Returns false when counts are
// unusable.
bool check_scale_and_counts(Walk &w, const Header &h) {
    // The bits are tested too because a NaN fails both range comparisons and would slip through
    // them.
    const uint32_t bits = w.u32(zkit::hdr::source_scale);
    const float scale = w.f32(zkit::hdr::source_scale);
    if ((!Walk::finite_bits(bits) || scale < kMinScale || scale > kMaxScale) &&
        w.add(18, "header source_scale", num((double)scale) + ", outside [0.05, 8]"))
        return false;
    // The defect count before the count checks, so the return can tell whether one of them fired.
    const size_t before = w.out.size();
    const uint32_t vmax = h.version == 3 ? ZRV_MAX_VERTICES_V3 : ZRV_MAX_VERTICES_V2;
    if ((h.bone_count == 0 || h.bone_count > ZRV_MAX_BONES) &&
        w.add(2, "header bone_count", num((uint64_t)h.bone_count) + ", outside [1, 256]"))
        return false;
    if ((h.vertex_count == 0 || h.vertex_count > vmax) &&
        w.add(2, "header vertex_count",
              num((uint64_t)h.vertex_count) + ", outside [1, " + num((uint64_t)vmax) + "] for version " + num((uint64_t)h.version)))
        return false;
    if (h.weight_count > ZRV_MAX_WEIGHTS && w.add(2, "header weight_count", num((uint64_t)h.weight_count) + ", above 65536"))
        return false;
    if (h.root_bone >= h.bone_count &&
        w.add(2, "header root_bone", num((uint64_t)h.root_bone) + ", not below bone_count " + num((uint64_t)h.bone_count)))
        return false;
    // Any defect added since `before` is a count defect, so this is false exactly when one was
    // recorded; the later steps size their reads by these counts.
    return w.out.size() == before || w.out.back().status != 2;
}

// Step 5: section bounds (3). Returns false when a section lies outside.
bool check_sections(Walk &w, const Header &h) {
    // Version 2 blobs carry 18 part records.
    const uint32_t n = h.version == 3 ? h.part_count : 18;
    struct S {
        const char *name;
        uint32_t start, count, size;
    } s[] = {{"the bones section", h.bones, h.bone_count, ZRV_BONE_RECORD_SIZE},
             {"the vertices section", h.vertices, h.vertex_count, ZRV_VERTEX_RECORD_SIZE},
             {"the weights section", h.weights, h.weight_count, ZRV_WEIGHT_RECORD_SIZE},
             {"the parts section", h.parts, n, ZRV_PART_RECORD_SIZE},
             {"the triangles section", h.triangles, h.triangle_count, ZRV_TRIANGLE_RECORD_SIZE},
             {"the extra section", h.extra, h.extra_size, 1}};
    bool ok = true;
    // When every defect is wanted each section is still checked after one fails, but the step
    // returns false.
    for (const S &x : s)
        if (!fits(w.length, x.start, x.count, x.size)) {
            ok = false;
            if (w.add(3, "header", range_text(x.name, x.start, x.count, x.size, w.length))) return false;
        }
    return ok;
}

// Step 6: version-3 section order (19).
void check_order(Walk &w, const Header &h) {
    // Version 3 lays sections out as header, bones, vertices, weights, parts, part map, triangles,
    // extra; each offset must be at or past the end of the one before, summed in 64 bits. Example:
    // bones at 296 with 2 bones of 196 bytes puts vertices at 688 or later.
    if (h.version != 3) return;
    struct O {
        const char *field;
        uint64_t start, min;
        const char *after;
    } o[] = {{"bones_offset", h.bones, 296, "the header"},
             {"vertices_offset", h.vertices, (uint64_t)h.bones + 196ull * h.bone_count, "the bones section"},
             {"weights_offset", h.weights, (uint64_t)h.vertices + 32ull * h.vertex_count, "the vertices section"},
             {"parts_offset", h.parts, (uint64_t)h.weights + 8ull * h.weight_count, "the weights section"},
             {"part_map_offset", h.part_map, (uint64_t)h.parts + 8ull * h.part_count, "the parts section"},
             {"triangles_offset", h.triangles, (uint64_t)h.part_map + 4ull * h.part_count, "the part map"},
             {"extra_offset", h.extra, (uint64_t)h.triangles + 12ull * h.triangle_count, "the triangles section"}};
    for (const O &x : o)
        if (x.start < x.min && w.add(19, std::string("header ") + x.field,
                                     num(x.start) + " lies before the end of " + x.after + " at " + num(x.min)))
            return;
}

// Step 7: source rest (4).
void check_source_rest(Walk &w) {
    static const char axis[] = "xyz";
    // 18 joints of 3 coordinates; k = 7 reports joint 2 y.
    for (uint32_t k = 0; k < 54; ++k)
        if (!Walk::finite_bits(w.u32(zkit::hdr::source_rest + 4 * k)) &&
            w.add(4, "source_rest joint " + num((uint64_t)(k / 3)) + " " + axis[k % 3],
                  num((double)w.f32(zkit::hdr::source_rest + 4 * k)) + " is not finite"))
            return;
}

// Step 8: bones (5, 6, 7).
void check_bones(Walk &w, const Header &h) {
    static const char *const matrix[] = {"inverse_bind", "rest_world", "rest_local", "correction"};
    for (uint32_t i = 0; i < h.bone_count && !w.done(); ++i) {
        const uint64_t at = (uint64_t)h.bones + 196ull * i;
        const std::string where = "bone " + num((uint64_t)i);
        // parent sits at record offset 0, source_joint at 4; a parent must be lower than the
        // bone's own index, so parents precede children and no chain loops.
        const int32_t parent = w.i32(at), joint = w.i32(at + 4);
        if ((parent < -1 || parent >= (int64_t)i) &&
            w.add(5, where + " parent", num((double)parent) + ", must be -1 or a lower bone index (below " +
                                            num((uint64_t)i) + ")"))
            return;
        if ((joint < -1 || joint > 17) &&
            w.add(5, where + " source_joint", num((double)joint) + ", outside [-1, 17]"))
            return;
        bool finite = true;
        // 45 floats from offset 16, named by k / 12 (which matrix) and k % 12 (element): k = 30 is
        // rest_local element 6.
        for (uint32_t k = 0; k < 45 && finite; ++k)
            if (!Walk::finite_bits(w.u32(at + 16 + 4 * k))) {
                finite = false;
                const uint32_t m = k / 12, e = k % 12;
                if (w.add(6, where + " " + matrix[m] + " element " + num((uint64_t)e),
                          num((double)w.f32(at + 16 + 4 * k)) + " is not finite"))
                    return;
            }
        if (!finite) continue;
        float b[12];
        for (int k = 0; k < 12; ++k) b[k] = w.f32(at + 16 + 4 * (uint64_t)k);
        // The 3×3 rotation block of the row-major 3×4 inverse_bind, skipping the translations at
        // 3, 7 and 11.
        const float a = b[0], bb = b[1], c = b[2], d = b[4], e = b[5], f = b[6], g = b[8], hh = b[9], ii = b[10];
        const float p = e * ii - hh * f;
        const float q = d * ii - g * f;
        const float r = d * hh - g * e;
        // Cofactor expansion along the first row, in single precision.
        const float det = (p * a - q * bb) + r * c;
        // Written as a negated range test so a NaN determinant fails as well.
        if (!(det >= kMinDet && det <= kMaxDet) &&
            w.add(7, where + " inverse_bind", "rotation block determinant " + num((double)det) + ", outside [0.9, 1.1]"))
            return;
    }
}

// Step 9: vertices (8, 9, 10, 11).
void check_vertices(Walk &w, const Header &h) {
    static const char *const field[] = {"position x", "position y", "position z", "normal x", "normal y", "normal z"};
    const uint32_t W = h.weight_count;
    for (uint32_t j = 0; j < h.vertex_count && !w.done(); ++j) {
        const uint64_t at = (uint64_t)h.vertices + 32ull * j;
        const std::string where = "vertex " + num((uint64_t)j);
        const uint32_t f = w.u32(at + 24), c = w.u32(at + 28);
        // f is checked against W first so W - f below cannot wrap. Example: W = 10, f = 8, c = 3
        // needs records 8..10 but only 2 remain, so it is refused.
        if (f > W) {
            if (w.add(8, where + " first_weight", num((uint64_t)f) + ", past the " + num((uint64_t)W) + " weight records"))
                return;
            continue;
        }
        if (c == 0) {
            if (w.add(8, where + " weight_count", "0: every vertex needs a weight")) return;
            continue;
        }
        if (c > W - f) {
            if (w.add(8, where + " weight_count",
                      "records " + num((uint64_t)f) + ".." + num((uint64_t)f + c - 1) + " reach past the " +
                          num((uint64_t)W) + " weight records"))
                return;
            continue;
        }
        // Only the first non-finite position or normal value of a vertex is reported.
        for (uint32_t k = 0; k < 6; ++k)
            if (!Walk::finite_bits(w.u32(at + 4 * k))) {
                if (w.add(9, where + " " + field[k], num((double)w.f32(at + 4 * k)) + " is not finite")) return;
                break;
            }
        float sum = 0.0f;
        bool values_ok = true;
        // These records lie below weight_count, and check_sections placed the weight records
        // inside the blob.
        for (uint32_t k = f; k < f + c; ++k) {
            const uint64_t r = (uint64_t)h.weights + 8ull * k;
            const uint32_t bone = w.u32(r), bits = w.u32(r + 4);
            const float v = w.f32(r + 4);
            std::string problem;
            if (bone >= h.bone_count)
                problem = "names bone " + num((uint64_t)bone) + ", not below bone_count " + num((uint64_t)h.bone_count);
            else if (!Walk::finite_bits(bits))
                problem = "weight " + num((double)v) + " is not finite";
            else if ((bits & 0x80000000u) && (bits & 0x7fffffffu))
                problem = "weight " + num((double)v) + " is negative";
            else if (v > kMaxWeight)
                problem = "weight " + num((double)v) + " is above 1.00001";
            if (!problem.empty()) {
                values_ok = false;
                if (w.add(10, where + " weight record " + num((uint64_t)k), problem)) return;
                break;
            }
            // Summed in float, record by record, so the sum judged is the single-precision one.
            sum = sum + v;
        }
        if (values_ok && (sum < kMinSum || sum > kMaxSum) &&
            w.add(11, where, "weights of records " + num((uint64_t)f) + ".." + num((uint64_t)f + c - 1) + " sum to " +
                                 num((double)sum) + ", outside [0.9999, 1.0001]"))
            return;
    }
}

// Step 10: parts (12, 19, 13).
void check_parts(Walk &w, const Header &h) {
    // A version-3 blob whose part map is unusable has no part count to read records by, so the
    // parts are not read.
    if (!h.part_map_ok) return;
    const uint32_t n = h.version == 3 ? h.part_count : 18;
    // The byte just past the part map, where version-3 index lists may begin.
    const uint64_t zone = (uint64_t)h.part_map + 4ull * h.part_count;
    for (uint32_t k = 0; k < n && !w.done(); ++k) {
        const uint64_t at = (uint64_t)h.parts + 8ull * k;
        const std::string where = "part " + num((uint64_t)k);
        const uint32_t count = w.u32(at), list = w.u32(at + 4);
        if (count > ZRV_MAX_PART_INDICES) {
            if (w.add(12, where + " index_count", num((uint64_t)count) + ", above 256")) return;
            continue;
        }
        if (!fits(w.length, list, count, 4)) {
            if (w.add(12, where + " index list", range_text("the index list", list, count, 4, w.length))) return;
            continue;
        }
        // Version-3 index lists must sit between the part map and the triangles; list > triangles
        // is tested first, so triangles - list cannot wrap.
        if (h.version == 3 && (list < zone || list > h.triangles || count > (h.triangles - list) / 4) &&
            w.add(19, where + " index list",
                  "offset " + num((uint64_t)list) + " with " + num((uint64_t)count) +
                      " indices lies outside the zone between the part map's end " + num(zone) +
                      " and the triangles at " + num((uint64_t)h.triangles)))
            return;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t v = w.u32((uint64_t)list + 4ull * i);
            if (v >= h.vertex_count) {
                if (w.add(13, where + " index " + num((uint64_t)i),
                          "vertex " + num((uint64_t)v) + ", not below vertex_count " + num((uint64_t)h.vertex_count)))
                    return;
                break;
            }
        }
    }
}

// Step 11: triangles (14).
void check_triangles(Walk &w, const Header &h) {
    // Three corners per triangle, counted in 64 bits; i = 7 is triangle 2 corner 1.
    for (uint64_t i = 0; i < 3ull * h.triangle_count && !w.done(); ++i) {
        const uint32_t v = w.u32((uint64_t)h.triangles + 4 * i);
        if (v >= h.vertex_count &&
            w.add(14, "triangle " + num(i / 3) + " corner " + num(i % 3),
                  "vertex " + num((uint64_t)v) + ", not below vertex_count " + num((uint64_t)h.vertex_count)))
            return;
    }
}

}  // namespace

std::vector<Defect> diagnose(const uint8_t *blob, uint32_t length, bool all) {
    Walk w{blob, length, all, {}};
    // Header fields are read only after check_header has confirmed the blob is long enough to hold
    // them.
    if (!check_header(w)) return w.out;
    Header h;
    h.version = w.u32(zkit::hdr::version);
    h.bone_count = w.u32(zkit::hdr::bone_count);
    h.vertex_count = w.u32(zkit::hdr::vertex_count);
    h.weight_count = w.u32(zkit::hdr::weight_count);
    h.root_bone = w.u32(zkit::hdr::root_bone);
    h.bones = w.u32(zkit::hdr::bones_offset);
    h.vertices = w.u32(zkit::hdr::vertices_offset);
    h.weights = w.u32(zkit::hdr::weights_offset);
    h.parts = w.u32(zkit::hdr::parts_offset);
    h.extra = w.u32(zkit::hdr::extra_offset);
    h.extra_size = w.u32(zkit::hdr::extra_size);
    h.triangles = w.u32(zkit::hdr::triangles_offset);
    h.triangle_count = w.u32(zkit::hdr::triangle_count);
    // Version 2 has 18 parts and no part map; its part_map of 0 enters no check, because the steps
    // that use it run only for version 3.
    h.part_count = h.version == 3 ? w.u32(zkit::hdr::part_count) : 18;
    h.part_map = h.version == 3 ? w.u32(zkit::hdr::part_map_offset) : 0;
    check_part_map(w, h);
    if (w.done()) return w.out;
    // Counts and section bounds stop the walk in either mode, since the steps after them read
    // records by those counts and offsets.
    if (!check_scale_and_counts(w, h) || w.done()) return w.out;
    if (!check_sections(w, h) || w.done()) return w.out;
    if (!h.part_map_ok && h.version == 3) {
        // Without a usable part count the order rules and parts cannot be
        // read; the rest of the blob still can.
    } else {
        check_order(w, h);
    }
    if (w.done()) return w.out;
    check_source_rest(w);
    if (w.done()) return w.out;
    check_bones(w, h);
    if (w.done()) return w.out;
    check_vertices(w, h);
    if (w.done()) return w.out;
    check_parts(w, h);
    if (w.done()) return w.out;
    check_triangles(w, h);
    return w.out;
}

// Example shape: "status 3 <name>: header: the bones section at offset ...", the name coming from
// zrv_status_name.
std::string describe(const Defect &d) {
    return "status " + std::to_string(d.status) + " " + zrv_status_name(d.status) + ": " + d.where + ": " + d.message;
}

}  // namespace zkit
