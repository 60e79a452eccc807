// docs/formats.md against the code: every table marked <!-- layout: NAME -->
// must give the offsets and sizes that the public header's structs have
// (offsetof, sizeof, the ZRV_* constants), and the metadata block's and the
// motion file's tables must find, at the offsets they state, the bytes that
// the kit's writers produce. A third party writes a reader from the page, so
// the page may not drift from what the library and the tools read and write.
//
//   check_formats docs/formats.md
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "motion_file.h"
#include "rig_metadata.h"
#include "zoravel.h"

namespace {

// Count of faults from every check. `fail` adds to it, and `main` prints it in the summary and
// turns it into the exit status.
int failures = 0;

// Prints one fault and counts it, but does not stop. Later checks still run, so one run can report
// every place the page and the code disagree.
void fail(const std::string &table, const std::string &text) {
    std::printf("FAILED: docs/formats.md, table %s: %s\n", table.c_str(), text.c_str());
    ++failures;
}

// Strips only spaces and tabs. A cell that is all blanks becomes "".
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A table row's cells; "\|" is a pipe inside a cell.
std::vector<std::string> cells(const std::string &row) {
    // Reading starts at index 1, which skips the row's leading pipe. Each unescaped pipe closes a
    // cell, and text after the last pipe is dropped, so "| 0 | 4 | `magic` |" gives {"0", "4",
    // "`magic`"}.
    std::vector<std::string> out;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        // An escaped pipe goes into the cell as a plain '|'. The index skips past it so it does
        // not close the cell.
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += '|', ++i;
        } else if (row[i] == '|') {
            out.push_back(trim(cell)), cell.clear();
        } else {
            cell += row[i];
        }
    }
    return out;
}

std::string unquote(std::string s) {
    // Removes one pair of backticks only when both ends have one, so "`magic" stays as it is.
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
    return s;
}

// The rows of every marked table, by the table's name (header and rule rows left out).
std::map<std::string, std::vector<std::vector<std::string>>> tables(const std::string &path) {
    // A small line state machine. A line starting with the marker opens a table, and pipe rows are
    // collected under that table's name. A marker that appears twice adds rows to the same list.
    std::map<std::string, std::vector<std::vector<std::string>>> out;
    std::ifstream in(path);
    std::string line, name;
    int row = 0;
    while (std::getline(in, line)) {
        const std::string mark = "<!-- layout: ";
        if (line.rfind(mark, 0) == 0) {
            name = line.substr(mark.size(), line.find(" -->") - mark.size());
            // Creates the entry even before any rows arrive, so a marked table with no rows still
            // counts as present in `main`. It then fails on its row count instead.
            out[name];
            row = 0;
        } else if (!name.empty() && line.rfind("|", 0) == 0) {
            // Every pipe row is counted, but the first two (the header and the `---` rule) are not
            // stored.
            if (row++ >= 2) out[name].push_back(cells(line));
        } else if (!name.empty() && row > 0) {
            // The first non-pipe line after the table's rows ends the table. Lines between the
            // marker and the first row leave `row` at 0 and are passed over.
            name.clear();
        }
    }
    return out;
}

// A number cell ("280"), or -1 when the cell holds none.
long number(const std::string &cell) {
    char *end = nullptr;
    // strtol skips leading blanks and reads only leading decimal digits, so "280 (bytes)" gives
    // 280 and "0x118" gives 0.
    const long v = std::strtol(cell.c_str(), &end, 10);
    return end == cell.c_str() ? -1 : v;
}

// One header member: its name as spelled in the table's field column, and its offset and size as
// the compiler lays them out.
struct Field {
    const char *name;
    size_t offset, size;
};
// Turns the member name into a string. The sizeof operand is never evaluated, so the null pointer
// is not dereferenced, and an array member gives the size of the whole array.
#define FIELD(type, field) Field{#field, offsetof(type, field), sizeof(((type *)nullptr)->field)}

// Rows "| offset | size | `field` | ... |" must be exactly these fields.
void check_layout(const std::string &table, const std::vector<std::vector<std::string>> &rows,
                  const std::vector<Field> &fields) {
    // Extra or missing rows are reported here. The per-field loop below still runs, so every field
    // is also checked.
    if (rows.size() != fields.size())
        fail(table, std::to_string(rows.size()) + " rows for " + std::to_string(fields.size()) + " fields");
    for (const Field &f : fields) {
        const std::vector<std::string> *found = nullptr;
        // If two rows name the same field, the later row wins. `row_of` below takes the first one
        // instead.
        for (const auto &r : rows)
            if (r.size() >= 3 && unquote(r[2]) == f.name) found = &r;
        if (!found) {
            fail(table, std::string("no row for ") + f.name);
            continue;
        }
        // A cell with no number gives -1, which never equals an offset or size, so that row is
        // reported too.
        if (number((*found)[0]) != (long)f.offset || number((*found)[1]) != (long)f.size)
            fail(table, std::string(f.name) + " at " + (*found)[0] + ", " + (*found)[1] + " bytes; the header has " +
                            std::to_string(f.offset) + ", " + std::to_string(f.size));
    }
}

// Rows "| name | value |" against named constants.
void check_values(const std::string &table, const std::vector<std::vector<std::string>> &rows,
                  const std::map<std::string, long> &want) {
    if (rows.size() != want.size())
        fail(table, std::to_string(rows.size()) + " rows for " + std::to_string(want.size()) + " values");
    for (const auto &r : rows) {
        // A row with fewer than two cells is treated like an unknown name.
        const auto it = r.size() >= 2 ? want.find(unquote(r[0])) : want.end();
        if (it == want.end()) fail(table, "a row the header has no constant for: " + (r.empty() ? "" : r[0]));
        else if (number(r[1]) != it->second)
            fail(table, r[0] + " is " + r[1] + "; the header has " + std::to_string(it->second));
    }
}

uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
    // A read past the end returns all ones instead of indexing out of bounds. A row that points
    // outside the bytes then fails unless 0xFFFFFFFF is expected.
    if (at + 4 > b.size()) return 0xFFFFFFFFu;
    // Little-endian: the byte at `at` is the lowest.
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Rows "| offset | size | field | value |" of an encoded file: each field the
// test knows is looked up in `bytes` at the row's offset. `expect` gives, per
// field, the uint32 (or four ASCII bytes) that must stand there.
struct Expect {
    std::string field;
    // `text` selects a comparison of four bytes against `ascii`; otherwise `value` is compared as
    // a little-endian uint32.
    bool text;
    uint32_t value;
    const char *ascii;
};

const std::vector<std::string> *row_of(const std::vector<std::vector<std::string>> &rows, const std::string &field) {
    for (const auto &r : rows)
        if (r.size() >= 3 && unquote(r[2]) == field) return &r;
    return nullptr;
}

// `base` is added to every offset in the table, so one chunk table can be checked at each chunk's
// start in turn.
void check_encoded(const std::string &table, const std::vector<std::vector<std::string>> &rows,
                   const std::vector<uint8_t> &bytes, size_t base, const std::vector<Expect> &expect) {
    for (const Expect &e : expect) {
        const auto *r = row_of(rows, e.field);
        if (!r) {
            fail(table, "no row for " + e.field);
            continue;
        }
        const long at = number((*r)[0]);
        // Only 4-byte fields are supported. An offset with no number (-1) is rejected before any
        // bytes are read.
        if (at < 0 || number((*r)[1]) != 4) {
            fail(table, e.field + ": a 4-byte field at an offset, the row says " + (*r)[0] + ", " + (*r)[1]);
            continue;
        }
        const size_t p = base + (size_t)at;
        // The bounds test comes before memcmp, so a stated offset near the end never reads past
        // the buffer.
        const bool ok = e.text ? p + 4 <= bytes.size() && std::memcmp(&bytes[p], e.ascii, 4) == 0
                               : u32(bytes, p) == e.value;
        if (!ok) fail(table, e.field + " at offset " + (*r)[0] + " does not hold what the writer puts there");
        // A literal in the value column ("1", "216", "\"ZRVM\"") must be the written one too.
        const std::string v = r->size() >= 4 ? (*r)[3] : "";
        // A quoted literal must appear exactly, so "\"ZRVM\" (four bytes)" passes but an unquoted
        // ZRVM is not checked.
        if (e.text && v.find('"') != std::string::npos &&
            v.find(std::string("\"") + std::string(e.ascii, 4) + "\"") == std::string::npos)
            fail(table, e.field + " value " + v + ", the writer writes \"" + std::string(e.ascii, 4) + "\"");
        // A cell that starts with no number, such as a description, is skipped. "216 floats" is
        // read as 216.
        if (!e.text && number(v) >= 0 && number(v) != (long)e.value)
            fail(table, e.field + " value " + v + ", the writer writes " + std::to_string(e.value));
    }
}

void check_metadata(const std::map<std::string, std::vector<std::vector<std::string>>> &t) {
    zkit::RigMetadata m;
    // Three names, one of them empty, and four regions give chunks with known counts. The expected
    // byte sizes come from these values.
    m.bone_names = {"Hips", "", "LeftHand"};
    m.part_regions = {0, 5, 17, 3};
    m.tool = "check";
    const std::vector<uint8_t> block = zkit::encode_metadata(m);
    // `at` cannot throw here, because `main` stops when either table is missing.
    const auto &head = t.at("metadata"), &chunk = t.at("metadata chunk");
    // The block's `size` field must equal the encoded length. The chunk count of 3 matches the
    // three entries of `want` below.
    check_encoded("metadata", head, block, 0,
                  {{"magic", true, 0, "ZRVM"}, {"version", false, 1, nullptr},
                   {"size", false, (uint32_t)block.size(), nullptr}, {"chunks", false, 3, nullptr}});
    // The chunks start where the header's table says, and each is tag, count,
    // bytes, payload at the chunk table's offsets, back to back to the end.
    const auto *first = row_of(head, "first chunk"), *tag = row_of(chunk, "tag"), *bytes = row_of(chunk, "bytes"),
               *payload = row_of(chunk, "payload");
    // Without these rows the chunk walk has no offsets, so it stops after one fault.
    if (!first || !tag || !bytes || !payload) {
        fail("metadata chunk", "rows first chunk, tag, bytes and payload are needed");
        return;
    }
    size_t at = (size_t)number((*first)[0]);
    const struct {
        const char *tag;
        uint32_t count, bytes;
    } want[] = {{"NAME", 3, 3 * 4 + 4 + 0 + 8}, {"REGN", 4, 16}, {"TOOL", 5, 5}};
    for (const auto &w : want) {
        check_encoded("metadata chunk", chunk, block, at,
                      {{"tag", true, 0, w.tag}, {"count", false, w.count, nullptr}, {"bytes", false, w.bytes, nullptr}});
        // The next chunk starts at this chunk's payload offset plus the byte count the writer
        // stored. For example, a payload at 12 with 24 bytes moves `at` on by 36, which assumes no
        // padding between chunks.
        at += (size_t)number((*payload)[0]) + u32(block, at + (size_t)number((*bytes)[0]));
    }
    // The walk must land exactly on the block's length, so trailing bytes or an overlong chunk are
    // caught.
    if (at != block.size()) fail("metadata chunk", "the chunks do not end where the block does");
}

void check_motion(const std::vector<std::vector<std::string>> &rows) {
    zkit::Motion m;
    m.fps = 25.5f;
    for (int f = 0; f < 3; ++f)
        for (int j = 0; j < 18; ++j) {
            // The translation column holds the frame and joint numbers, so every 12-float pose
            // differs and a frame found at the wrong offset fails the memcmp.
            const float pose[12] = {1, 0, 0, (float)f, 0, 1, 0, (float)j, 0, 0, 1, 0.25f};
            m.poses.insert(m.poses.end(), pose, pose + 12);
        }
    const std::vector<uint8_t> file = zkit::encode_motion(m);
    uint32_t fps_bits;
    // The header stores the float's bits, and check_encoded compares integers, so the expected
    // value is 25.5's bit pattern. A non-integer rate catches a writer that rounds it.
    std::memcpy(&fps_bits, &m.fps, 4);
    check_encoded("motion", rows, file, 0,
                  {{"magic", true, 0, "ZRVA"}, {"version", false, zkit::kMotionVersion, nullptr},
                   {"frame_count", false, 3, nullptr}, {"frames_per_second", false, fps_bits, nullptr},
                   {"floats_per_frame", false, zkit::kMotionFrameFloats, nullptr}, {"reserved", false, 0, nullptr}});
    // Frames 0 and 1 where the table puts them, each of the size it gives.
    for (int f = 0; f < 2; ++f) {
        const auto *r = row_of(rows, "frame " + std::to_string(f));
        if (!r) {
            fail("motion", "no row for frame " + std::to_string(f));
            continue;
        }
        const long at = number((*r)[0]), size = number((*r)[1]);
        // The position and size are tested before memcmp, which short-circuits, so bytes are
        // compared only at the computed position. 216 floats is 18 poses of 12.
        if (at != (long)(zkit::kMotionHeaderSize + f * zkit::kMotionFrameBytes) || size != (long)zkit::kMotionFrameBytes ||
            std::memcmp(&file[(size_t)at], &m.poses[(size_t)f * 216], zkit::kMotionFrameBytes) != 0)
            fail("motion", "frame " + std::to_string(f) + " is not at " + (*r)[0] + ", " + (*r)[1] + " bytes");
    }
    // The writer's output must be the header plus exactly three frames, with nothing trailing.
    if (file.size() != zkit::kMotionHeaderSize + 3 * zkit::kMotionFrameBytes)
        fail("motion", "the writer's file is not header plus frames");
}

}  // namespace

int main(int argc, char **argv) {
    // Exit status 2 marks a usage error, separate from the 1 that means faults were found.
    if (argc != 2) {
        std::fprintf(stderr, "usage: check_formats docs/formats.md\n");
        return 2;
    }
    // A file that cannot be opened yields no tables, and the first needed name fails below.
    const auto t = tables(argv[1]);
    const char *needed[] = {"sizes", "limits", "RigHeader", "BoneRecord", "VertexRecord", "WeightRecord",
                            "PartRecord", "TriangleRecord", "metadata", "metadata chunk", "motion"};
    for (const char *n : needed)
        if (!t.count(n)) {
            fail(n, "no table marked <!-- layout: " + std::string(n) + " -->");
            return 1;
        }
    check_values("sizes", t.at("sizes"),
                 {{"header, version 2", ZRV_HEADER_SIZE_V2}, {"header, version 3", ZRV_HEADER_SIZE_V3},
                  {"BoneRecord", ZRV_BONE_RECORD_SIZE}, {"VertexRecord", ZRV_VERTEX_RECORD_SIZE},
                  {"WeightRecord", ZRV_WEIGHT_RECORD_SIZE}, {"PartRecord", ZRV_PART_RECORD_SIZE},
                  {"TriangleRecord", ZRV_TRIANGLE_RECORD_SIZE}});
    check_values("limits", t.at("limits"),
                 {{"source joints", ZRV_SOURCE_JOINTS}, {"floats in a source pose", ZRV_SOURCE_POSE_FLOATS},
                  {"bones", ZRV_MAX_BONES}, {"vertices, version 2", ZRV_MAX_VERTICES_V2},
                  {"vertices, version 3", ZRV_MAX_VERTICES_V3}, {"weight records", ZRV_MAX_WEIGHTS},
                  {"parts, version 2", ZRV_PARTS_V2}, {"parts, version 3, at least", ZRV_MIN_PARTS_V3},
                  {"parts, version 3, at most", ZRV_MAX_PARTS_V3}, {"indices in one part", ZRV_MAX_PART_INDICES}});
    check_layout("RigHeader", t.at("RigHeader"),
                 {FIELD(RigHeader, magic), FIELD(RigHeader, version), FIELD(RigHeader, total_size),
                  FIELD(RigHeader, bone_count), FIELD(RigHeader, vertex_count), FIELD(RigHeader, weight_count),
                  FIELD(RigHeader, root_bone), FIELD(RigHeader, bones_offset), FIELD(RigHeader, vertices_offset),
                  FIELD(RigHeader, weights_offset), FIELD(RigHeader, parts_offset), FIELD(RigHeader, extra_offset),
                  FIELD(RigHeader, extra_size), FIELD(RigHeader, triangles_offset), FIELD(RigHeader, triangle_count),
                  FIELD(RigHeader, source_scale), FIELD(RigHeader, source_rest), FIELD(RigHeader, part_count),
                  FIELD(RigHeader, part_map_offset), FIELD(RigHeader, reserved)});
    check_layout("BoneRecord", t.at("BoneRecord"),
                 {FIELD(BoneRecord, parent), FIELD(BoneRecord, source_joint), FIELD(BoneRecord, reserved),
                  FIELD(BoneRecord, inverse_bind), FIELD(BoneRecord, rest_world), FIELD(BoneRecord, rest_local),
                  FIELD(BoneRecord, correction)});
    check_layout("VertexRecord", t.at("VertexRecord"),
                 {FIELD(VertexRecord, position), FIELD(VertexRecord, normal), FIELD(VertexRecord, first_weight),
                  FIELD(VertexRecord, weight_count)});
    check_layout("WeightRecord", t.at("WeightRecord"), {FIELD(WeightRecord, bone), FIELD(WeightRecord, weight)});
    check_layout("PartRecord", t.at("PartRecord"),
                 {FIELD(PartRecord, index_count), FIELD(PartRecord, indices_offset)});
    check_layout("TriangleRecord", t.at("TriangleRecord"), {FIELD(TriangleRecord, index)});
    check_metadata(t);
    check_motion(t.at("motion"));
    // The count covers every marked table on the page, including any not listed in `needed`.
    std::printf("docs/formats.md: %zu tables against the header and the kit's writers: %d faults\n", t.size(), failures);
    return failures ? 1 : 0;
}
