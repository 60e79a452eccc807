// zrv import: a glTF 2.0 / VRM, FBX, COLLADA, DirectX... character into a rig blob.
#include <chrono>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "file_io.h"
#include "gltf_import.h"
#include "zrv.h"

namespace zrv_tool {

// Returns true when the file may be imported, and false after reporting when it is a rig blob, a
// motion, or, with capture_too, a BVH capture.
bool refuse_own_kind(const std::string &model, bool capture_too) {
    const zkit::FileKind kind = zkit::file_kind(model);
    if (kind != zkit::FileKind::rig_blob && kind != zkit::FileKind::motion && !(capture_too && kind == zkit::FileKind::bvh))
        return true;
    fail(model + ": " + zkit::wrong_kind(model, zkit::Wanted::model));
    return false;
}

// Reads at most 16 MiB (16u << 20) through zkit::read_file and copies the bytes into text
// unchanged; any error is reported and false is returned.
bool read_text(const std::string &path, std::string &text) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!zkit::read_file(path, 16u << 20, bytes, error)) {
        fail(error);
        return false;
    }
    text.assign(bytes.begin(), bytes.end());
    return true;
}

namespace {

// The string defaults match the option defaults. A height of 0 means no --height was given, and
// max_vertices 0 leaves the limit to the rig version.
struct ImportArgs {
    std::string model, out, map, source, rest = "default", unit = "auto", facing = "auto", up = "auto", skin;
    double height = 0;
    int version = 3;
    uint32_t max_vertices = 0;
    bool report = false, align = false, no_simplify = false;
};

int run_import(const ImportArgs &a) {
    zimport::Options o;
    o.version = (uint32_t)a.version;
    o.rest_bind = a.rest == "bind";
    o.max_vertices = a.max_vertices;
    o.simplify = !a.no_simplify;
    o.facing = a.facing;
    o.up = a.up;
    o.skin = a.skin;
    o.height = a.height;
    // The negated test also rejects NaN: 1.8 passes, 0.001 and 150 fail, and 0 skips the check
    // because no height was given.
    if (a.height != 0 && !(a.height >= 0.01 && a.height <= 100)) {
        fail("--height takes the character's height in metres, from 0.01 to 100");
        return 2;
    }
    // --height and --unit-scale each set the scale, so only one of them is accepted.
    if (a.height != 0 && a.unit != "auto") {
        fail("give --unit-scale or --height, not both");
        return 2;
    }
    if (a.unit != "auto") {
        char *end = nullptr;
        o.unit_scale = std::strtod(a.unit.c_str(), &end);
        // A non-empty end means trailing text, so "0.01m" is refused. An empty string is refused
        // outright, and the open range also refuses NaN.
        if (a.unit.empty() || *end || !(o.unit_scale > 1e-6 && o.unit_scale < 1e6)) {
            fail("--unit-scale takes auto or metres per model unit, a number above 1e-6 and below 1e6, not '" +
                 a.unit + "'");
            return 2;
        }
    }
    std::vector<zkit::Input> inputs = {
        {"the model", a.model}, {"the map file", a.map}, {"the source skeleton file", a.source}};
    // The output path is checked before any input is read, so an unusable path fails early with
    // nothing written.
    const std::string unusable = zkit::output_problem(a.out);
    // The comma operator reports the problem and then returns 2.
    if (!unusable.empty()) return fail(unusable + zkit::kNothingWritten), 2;
    if (!refuse_own_kind(a.model, true)) return 2;
    // This clash check covers the named inputs only. The model's external buffers become known
    // after import_file, so the check runs again below with them added.
    if (refuse_clash(a.out, inputs)) return 2;
    if (!a.map.empty() && !read_text(a.map, o.map_json)) return 2;
    if (!a.source.empty() && !read_text(a.source, o.source_json)) return 2;
    o.map_name = a.map;
    o.source_name = a.source;
    zimport::Result r;
    std::string error;
    // The clock starts before import_file, so the reported time includes reading the model.
    const auto start = std::chrono::steady_clock::now();
    if (!zimport::import_file(a.model, o, r, error)) {
        fail(error);
        return 2;
    }
    for (const std::string &buffer : r.external_files) inputs.push_back({"an external buffer of the model", buffer});
    if (refuse_clash(a.out, inputs)) return 2;
    // The blob is written only after import_file succeeds, so any earlier failure leaves the
    // output untouched.
    if (!zkit::write_file(a.out, r.blob.data(), r.blob.size(), error)) {
        fail(error);
        return 2;
    }
    std::printf("%s -> %s: version %d rig, %u bones, %u vertices, %u triangles, height %.4g, %zu bytes\n",
                a.model.c_str(), a.out.c_str(), a.version, r.bones, r.vertices, r.triangles, r.height, r.blob.size());
    for (const std::string &w : r.warnings) std::printf("warning: %s\n", w.c_str());
    if (a.report) {
        for (const std::string &l : r.report) std::printf("  %s\n", l.c_str());
        std::printf("  time in all (reading the file included): %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return 0;
}

}  // namespace

// One ImportArgs is shared by every option binding and the callback through a shared_ptr, so the
// parsed values are still there when the callback runs.
void add_import(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("import", "import a character into a rig blob: glTF 2.0 (.gltf, .glb), VRM, IQM, and on Linux FBX, COLLADA, DirectX .x, B3D, MS3D, SMD, MD5 (the format is told from the file's bytes)");
    auto a = std::make_shared<ImportArgs>();
    cmd->add_option("MODEL", a->model, "model file")->required();
    cmd->add_option("-o,--output", a->out, "rig blob to write (replaced whole, only on success)")->required();
    cmd->add_option("--map", a->map,
                    "JSON joint map completing or overriding the automatic one: "
                    "{\"joints\": {\"0\": \"Hips\", \"5\": {\"node\": 42}}}");
    cmd->add_option("--source", a->source,
                    "JSON source skeleton: {\"joints\": [{\"position\": [x,y,z], \"rotation\": [x,y,z,w]} x 18]} "
                    "(default: the sample source skeleton, tools/data/source_skeleton.json)");
    cmd->add_option("--rest", a->rest, "rest pose: the scene's node pose (default) or the inverse bind matrices (bind)")
        ->check(CLI::IsMember({"default", "bind"}));
    cmd->add_flag("--align-rest", a->align,
                  "accepted for older scripts: every import now turns the driven limbs' rest onto the source "
                  "skeleton's rest directions (docs/motion.md)");
    cmd->add_option("--facing", a->facing,
                    "the file's axis the model faces: auto (from its left and right joints; the default), +z, -z, +x, -x, +y "
                    "or -y; it is turned to face +z, its left on +x, as the source skeleton does")
        ->check(CLI::IsMember({"auto", "+z", "-z", "+x", "-x", "+y", "-y"}));
    cmd->add_option("--up", a->up,
                    "the file's axis that is the model's up: auto (from its spine or legs; the default), +y, -y, +z, -z, +x "
                    "or -x; it is turned to stand along +y")
        ->check(CLI::IsMember({"auto", "+z", "-z", "+x", "-x", "+y", "-y"}));
    cmd->add_option("--skin", a->skin,
                    "the character to import when the file holds several (skins of separate skeletons): its number in "
                    "the report's list, its top joint's name or a skin's name (default: the one with the most vertices)");
    // Only 2 and 3 are accepted, and the value is cast to uint32_t for the importer's options.
    cmd->add_option("--rig-version", a->version, "rig blob version, 2 or 3 (default 3)")->check(CLI::IsMember({2, 3}));
    cmd->add_option("--unit-scale", a->unit,
                    "metres per model unit, or auto (default: the file's own unit when it gives a 0.3-3 m character, "
                    "else a power of ten that does)");
    cmd->add_option("--height", a->height, "the character's height in metres: the scale that makes it so tall");
    // Values outside 1 to 8192 are refused by the parser before run_import sees them.
    cmd->add_option("--max-vertices", a->max_vertices,
                    "simplify the mesh to at most N vertices (default: simplify only past the rig version's limit, "
                    "8192 or 4096); kept vertices keep their exact position, normal and weights")
        ->check(CLI::Range(1u, 8192u));
    cmd->add_flag("--no-simplify", a->no_simplify, "fail instead of simplifying when the mesh has more vertices than the limit");
    cmd->add_flag("--report", a->report,
                  "print what was done: joint map, bones, welding, weights, simplification, parts, self-check, time per stage");
    cmd->footer("exit status: 0 written, 2 failed (nothing is written)");
    cmd->callback([a, &exit_code] { exit_code = run_import(*a); });
}

}  // namespace zrv_tool
