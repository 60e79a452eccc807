// zrv check and zrv info.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "rig_diagnostics.h"
#include "rig_metadata.h"
#include "rig_view.h"
#include "sample_character.h"
#include "status_names.h"
#include "zoravel.h"
#include "zrv.h"

namespace zrv_tool {
namespace {

using nlohmann::ordered_json;

// Assembles a little-endian 32-bit value from the four bytes at at, highest byte first; bytes 01
// 00 00 00 give 1. It checks no bounds, and run_info calls it only after zrv_validate has accepted
// the blob.
uint32_t u32(const std::vector<uint8_t> &b, uint64_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | b[at + (uint64_t)k];
    return v;
}

// A name from the blob, printable on one line: control bytes become '?'.
std::string printable(const std::string &s) {
    // Names are cut to 80 bytes before control bytes are replaced, so a long name still fits on
    // one line of the bone tree.
    std::string o = s.substr(0, 80);
    for (char &c : o)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return o;
}

// Gives the status as a number together with its name and meaning, so a reader of the JSON needs
// no status table.
ordered_json defect_json(const zkit::Defect &d) {
    return {{"status", d.status}, {"name", zrv_status_name(d.status)}, {"meaning", zrv_status_meaning(d.status)},
            {"where", d.where}, {"message", d.message}};
}

// Exits with 0 for a valid blob and 1 for an invalid one. It exits with 2 when the file can't be
// loaded or when zrv_validate and zkit::diagnose disagree on the first defect. Without --all the
// diagnostics list stops after the first defect.
int run_check(const std::string &path, bool all, bool json) {
    std::vector<uint8_t> blob;
    if (!load_blob(path, blob)) return 2;
    const uint32_t length = (uint32_t)blob.size();
    // An empty vector has no data pointer; the library then sees null, which
    // is what a zero-byte blob is worth anyway (status 1).
    const int32_t status = zrv_validate(blob.empty() ? nullptr : blob.data(), length);
    const std::vector<zkit::Defect> defects = zkit::diagnose(blob.empty() ? nullptr : blob.data(), length, all);
    // The diagnostics are written apart from the library; they must agree on
    // the first defect, or this program says so instead of guessing.
    const int32_t first = defects.empty() ? 0 : defects.front().status;
    if (first != status) {
        fail(path + ": zrv_validate returned " + std::to_string(status) + " but the diagnostics found " +
             std::to_string(first) + " first (please report this blob)");
        return 2;
    }
    // The JSON form always carries the defects array, which is empty for a valid blob, so readers
    // need not test for the key.
    if (json) {
        ordered_json out = {{"file", path},
                            {"bytes", blob.size()},
                            {"status", status},
                            {"name", zrv_status_name(status)},
                            {"meaning", zrv_status_meaning(status)},
                            {"valid", status == 0},
                            {"defects", ordered_json::array()}};
        for (const zkit::Defect &d : defects) out["defects"].push_back(defect_json(d));
        std::printf("%s\n", out.dump(2).c_str());
    } else if (status == 0) {
        std::printf("%s: valid (status 0 ZRV_OK)\n", path.c_str());
    } else {
        std::printf("%s: invalid: status %d %s: %s\n", path.c_str(), status, zrv_status_name(status),
                    zrv_status_meaning(status));
        for (const zkit::Defect &d : defects) std::printf("  %s\n", zkit::describe(d).c_str());
        // The count is printed only with --all, because without it the list stops at the first
        // defect; 1 gives "1 defect found" and 3 gives "3 defects found".
        if (all) std::printf("%zu defect%s found\n", defects.size(), defects.size() == 1 ? "" : "s");
    }
    return status == 0 ? 0 : 1;
}

// One row of the section table. item is bytes per record, so a row's size is count * item, worked
// out in 64 bits where it is printed.
struct Section {
    const char *name;
    uint32_t offset, count, item;
};

// Validates first; an invalid blob reports only its first defect and returns 1. A valid one is
// read into a RigView, then the section table, weight-per-vertex statistics and bind-pose bounds
// are gathered into one JSON object that is either dumped or printed as text.
int run_info(const std::string &path, bool json) {
    std::vector<uint8_t> blob;
    if (!load_blob(path, blob)) return 2;
    const uint32_t length = (uint32_t)blob.size();
    const int32_t status = zrv_validate(blob.empty() ? nullptr : blob.data(), length);
    if (status != 0) {
        const std::vector<zkit::Defect> d = zkit::diagnose(blob.empty() ? nullptr : blob.data(), length, false);
        if (json) {
            ordered_json out = {{"file", path}, {"bytes", blob.size()}, {"status", status},
                                {"name", zrv_status_name(status)}, {"valid", false}};
            if (!d.empty()) out["defect"] = defect_json(d.front());
            std::printf("%s\n", out.dump(2).c_str());
        } else {
            std::printf("%s: %u bytes, invalid: status %d %s: %s\n", path.c_str(), length, status,
                        zrv_status_name(status), zrv_status_meaning(status));
            if (!d.empty()) std::printf("  %s\n", zkit::describe(d.front()).c_str());
            std::printf("(zrv check --all lists every defect)\n");
        }
        return 1;
    }
    // read_rig and the raw u32 reads below run only on a blob that zrv_validate returned 0 for.
    const zview::RigView rig = zview::read_rig(blob.data());
    const uint32_t weight_count = rig.weight_count;
    std::vector<Section> sections = {{"bones", rig.bones_offset, rig.bone_count, ZRV_BONE_RECORD_SIZE},
                                     {"vertices", rig.vertices_offset, rig.vertex_count, ZRV_VERTEX_RECORD_SIZE},
                                     {"weights", rig.weights_offset, weight_count, ZRV_WEIGHT_RECORD_SIZE},
                                     {"parts", rig.parts_offset, (uint32_t)rig.parts.size(), ZRV_PART_RECORD_SIZE}};
    // Rows are printed in push order: a version 3 blob gets a part map row, 4 bytes per part, just
    // before the triangles.
    if (rig.version == 3) sections.push_back({"part map", rig.part_map_offset, (uint32_t)rig.parts.size(), 4});
    sections.push_back({"triangles", rig.triangles_offset, rig.triangle_count, ZRV_TRIANGLE_RECORD_SIZE});
    // The extra section counts bytes, so an item size of 1 makes its byte total equal its count.
    sections.push_back({"extra", rig.extra_offset, rig.extra_size, 1});

    // Weights per vertex.
    uint32_t wmin = UINT32_MAX, wmax = 0;
    uint64_t wsum = 0;
    for (uint32_t j = 0; j < rig.vertex_count; ++j) {
        // Reads the weight-count field of each vertex record. Vertex 2 reads at vertices_offset +
        // 2 * ZRV_VERTEX_RECORD_SIZE + the field's offset, with the sum done in 64 bits so it
        // cannot wrap.
        const uint32_t c = u32(blob, (uint64_t)rig.vertices_offset + (uint64_t)ZRV_VERTEX_RECORD_SIZE * j + zkit::vert::weight_count);
        wmin = std::min(wmin, c), wmax = std::max(wmax, c), wsum += c;
    }
    // Bounds of the bind pose, skinned by the library.
    std::vector<float> bones(12 * (size_t)rig.bone_count), verts(6 * (size_t)rig.vertex_count);
    const std::vector<float> pose = zkit::sample_rest_pose(rig.source_rest);
    const int32_t st = zrv_evaluate(blob.data(), length, pose.data(), ZRV_FLAG_BIND_POSE, bones.data(),
                                    (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size());
    // Starting at plus and minus infinity lets the first vertex set both limits.
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    // Bounds are gathered only when skinning returned 0. Otherwise the JSON leaves out
    // bind_pose_bounds and height, and the text prints the status instead.
    if (st == 0)
        for (uint32_t i = 0; i < rig.vertex_count; ++i)
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], verts[6 * i + k]), hi[k] = std::max(hi[k], verts[6 * i + k]);

    ordered_json out = {{"file", path},
                        {"bytes", length},
                        {"version", rig.version},
                        {"status", status},
                        {"valid", true},
                        {"bone_count", rig.bone_count},
                        {"vertex_count", rig.vertex_count},
                        {"weight_count", weight_count},
                        {"triangle_count", rig.triangle_count},
                        {"part_count", rig.parts.size()},
                        {"root_bone", rig.root_bone},
                        {"source_scale", rig.source_scale}};
    out["sections"] = ordered_json::array();
    for (const Section &s : sections)
        out["sections"].push_back({{"name", s.name}, {"offset", s.offset}, {"count", s.count},
                                   {"bytes", (uint64_t)s.count * s.item}});
    out["bones"] = ordered_json::array();
    for (uint32_t b = 0; b < rig.bone_count; ++b) {
        out["bones"].push_back({{"index", b}, {"parent", rig.parent[b]}, {"source_joint", rig.source_joint[b]}});
        if (!rig.bone_names.empty()) out["bones"].back()["name"] = rig.bone_names[b];
    }
    out["parts"] = ordered_json::array();
    for (size_t k = 0; k < rig.parts.size(); ++k)
        out["parts"].push_back({{"index", k}, {"source_joint", rig.part_joint[k]}, {"region", rig.part_region[k]},
                                {"vertices", rig.parts[k].size()}});
    out["metadata"] = rig.has_metadata;
    out["weights_per_vertex"] = {{"min", wmin}, {"max", wmax}, {"mean", (double)wsum / rig.vertex_count}};
    if (st == 0) {
        out["bind_pose_bounds"] = {{"min", {lo[0], lo[1], lo[2]}}, {"max", {hi[0], hi[1], hi[2]}}};
        // Height is the extent along y, the axis the import turns the model to stand along.
        out["height"] = hi[1] - lo[1];
    }
    if (json) {
        // Bone names are the file's bytes: anything that is not UTF-8 is replaced.
        std::printf("%s\n", out.dump(2, ' ', false, ordered_json::error_handler_t::replace).c_str());
        return 0;
    }
    std::printf("%s: version %u, %u bytes, valid (status 0)\n", path.c_str(), rig.version, length);
    std::printf("counts    %u bones, %u vertices, %u weight records, %zu parts, %u triangles\n", rig.bone_count,
                rig.vertex_count, weight_count, rig.parts.size(), rig.triangle_count);
    std::printf("root      bone %u, source_scale %.6g\n", rig.root_bone, rig.source_scale);
    std::printf("sections  %-10s %10s %8s %10s\n", "name", "offset", "items", "bytes");
    // The header row is printed ahead of the sections at offset 0, with a size that depends only
    // on the version.
    std::printf("          %-10s %10u %8u %10u\n", "header", 0u, 1u, rig.version == 3 ? 296u : 280u);
    for (const Section &s : sections)
        std::printf("          %-10s %10u %8u %10" PRIu64 "\n", s.name, s.offset, s.count, (uint64_t)s.count * s.item);
    std::printf("bones     (index: source joint; children indented under their parent)\n");
    // Depth first from the roots, so every bone is drawn under its own parent
    // (index order would put a child under another branch's last bone).
    std::vector<std::vector<uint32_t>> children(rig.bone_count);
    std::vector<std::pair<uint32_t, int>> stack;  // bone, depth
    // Walking from the highest index down fills each children list in descending order and pushes
    // roots in descending order, so the lowest root is popped first. A bone whose parent is
    // negative or out of range is drawn as a root. For example, if bone 0 has children 1 and 3,
    // its list is [3, 1]; 3 is pushed first and 1 ends on top.
    for (uint32_t b = rig.bone_count; b-- > 0;) {
        const int32_t p = rig.parent[b];
        if (p >= 0 && (uint32_t)p < rig.bone_count) children[(size_t)p].push_back(b);
        else stack.push_back({b, 0});
    }
    while (!stack.empty()) {
        const uint32_t b = stack.back().first;
        const int depth = stack.back().second;
        stack.pop_back();
        for (uint32_t c : children[b]) stack.push_back({c, depth + 1});  // pushed last to first: popped in index order
        // Two spaces per level of depth, capped at depth 30 (60 spaces), so a long chain cannot
        // push the text far to the right.
        std::printf("          %*s%u", 2 * std::min(depth, 30), "", b);
        if (!rig.bone_names.empty() && !rig.bone_names[b].empty()) std::printf(" %s", printable(rig.bone_names[b]).c_str());
        // A negative source joint means the bone follows no source joint, and nothing is printed
        // for it.
        if (rig.source_joint[b] >= 0) std::printf(": joint %d", rig.source_joint[b]);
        if (b == rig.root_bone) std::printf(" (root)");
        std::printf("\n");
    }
    // An extra part (18 on) shows its body region when the metadata block names it.
    std::printf("parts     %s  (%s)\n",
                zkit::part_list(rig.parts, rig.regions_known ? rig.part_region : std::vector<uint32_t>()).c_str(),
                rig.regions_known ? zkit::kPartListLegend : "part:vertices");
    if (!rig.has_metadata) std::printf("metadata  none (no bone names; an extra part's region is not known)\n");
    std::printf("weights   per vertex min %u, max %u, mean %.3f\n", wmin, wmax, (double)wsum / rig.vertex_count);
    if (st == 0)
        std::printf("bounds    bind pose %.4g,%.4g,%.4g .. %.4g,%.4g,%.4g, height %.4g\n", lo[0], lo[1], lo[2], hi[0],
                    hi[1], hi[2], hi[1] - lo[1]);
    else
        std::printf("bounds    the bind pose does not skin: status %d %s\n", st, zrv_status_name(st));
    return 0;
}

}  // namespace

// The option values live in shared_ptrs copied into the callback, so they outlive this function.
// exit_code is captured by reference and must outlive the parse that runs the callback.
void add_check(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("check", "validate a rig blob and say where it breaks the rules");
    auto path = std::make_shared<std::string>();
    auto all = std::make_shared<bool>(false), json = std::make_shared<bool>(false);
    cmd->add_option("RIG", *path, "rig blob file")->required();
    cmd->add_flag("--all", *all, "go on past the first defect and list every defect that can be found");
    cmd->add_flag("--json", *json, "print the result as JSON");
    cmd->footer("exit status: 0 valid, 1 invalid, 2 unusable input");
    cmd->callback([=, &exit_code] { exit_code = run_check(*path, *all, *json); });
}

void add_info(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("info", "what a rig blob holds: sizes, sections, bones, parts, weights, bounds");
    auto path = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    cmd->add_option("RIG", *path, "rig blob file")->required();
    cmd->add_flag("--json", *json, "print the result as JSON");
    cmd->footer("exit status: 0 valid, 1 invalid (the first defect is named), 2 unusable input");
    cmd->callback([=, &exit_code] { exit_code = run_info(*path, *json); });
}

}  // namespace zrv_tool
