// The import's driver: picks the reader, then runs the stages of stages.h in
// order on the scene it filled.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "assimp_read.h"
#include "file_io.h"
#include "iqm_read.h"
#include "mesh_fit.h"
#include "model_format.h"
#include "sample_character.h"
#include "stages.h"

#include <nlohmann/json.hpp>

namespace zimport {

// Trims trailing newlines, carriage returns and spaces, then turns each inner line break into ';'
// and each other control byte or DEL into '?', so any message fits on one line; for example
// "bad\r\nvalue\n" becomes "bad;;value".
std::string first_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ';';
        else if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return s;
}

// Cuts to max bytes before adding "...", so a 70-byte name with max 60 comes back as 63 bytes; the
// cut text then goes through first_line as well.
std::string excerpt(const std::string &s, size_t max) {
    return first_line(s.size() > max ? s.substr(0, max) + "..." : s);
}

// Gives "node 4 'Hips'", or just "node 4" for an unnamed node; n is used as an index without a
// range check, so it must name an existing node.
std::string Scene::node_name(int n) const {
    const std::string &nm = nodes[n].name;
    return "node " + std::to_string(n) + (nm.empty() ? "" : " '" + excerpt(nm, 60) + "'");
}

// Walks sc.order and reads world[p] as already final, so order must list every parent before its
// children; a node missing from order keeps the identity. A non-finite local transform fails with
// the node named.
void compute_world(Scene &sc) {
    sc.world.assign(sc.nodes.size(), identity4());
    for (int i : sc.order) {
        const M4 &local = sc.nodes[i].local;
        if (!finite(local)) fail(sc.node_name(i) + ": transform is not finite");
        const int p = sc.nodes[i].parent;
        sc.world[i] = p >= 0 ? mul(sc.world[p], local) : local;
    }
}

// Only these three kinds become "<name>: <first line of the message>" in error. bad_alloc is
// caught before std::exception, which it derives from, so it gets its own text. Any other thrown
// type passes through.
bool guarded(const std::string &name, std::string &error, const std::function<void()> &f) {
    try {
        f();
        return true;
    } catch (const Fail &e) {
        error = name + ": " + first_line(e.what());
    } catch (const std::bad_alloc &) {
        error = name + ": out of memory";
    } catch (const std::exception &e) {
        error = name + ": " + first_line(e.what());
    }
    return false;
}

namespace {

// Seconds per stage, for the report's last line.
struct StageTimes {
    std::string text;
    // Timing starts at construction, so the first done() measures from the moment the StageTimes
    // was made.
    std::chrono::steady_clock::time_point lap = std::chrono::steady_clock::now();
    void done(const char *stage) {
        const auto now = std::chrono::steady_clock::now();
        char b[80];
        // Each entry after the first is prefixed with ", ", giving text like "read 0.012 s, meshes
        // 0.300 s"; an entry longer than the 80-byte buffer is truncated by snprintf.
        std::snprintf(b, sizeof b, "%s%s %.3f s", text.empty() ? "" : ", ", stage,
                      std::chrono::duration<double>(now - lap).count());
        text += b;
        lap = now;
    }
};

// The stages after reading, on one scene.
void run_stages(Scene &scene, const Options &opt, Result &res, StageTimes &time) {
    // Options are checked before any stage runs, so a bad flag fails before the scene is used.
    if (opt.version != 2 && opt.version != 3) fail("--rig-version must be 2 or 3");
    if (opt.unit_scale > 0 && opt.height > 0) fail("give --unit-scale or --height, not both");
    // A file of joints and clips alone (a character's animations kept apart
    // from it) holds nothing to rig; its clips make motions.
    if (std::none_of(scene.nodes.begin(), scene.nodes.end(), [](const Node &n) { return n.mesh >= 0; }) && !scene.clips.empty())
        fail("no mesh, only joints and " + std::to_string(scene.clips.size()) +
             " animation(s): an animation file; make motions from it with zrv motion");
    // Poses without joints (an IQM animation file made for a model).
    if (scene.nodes.empty() && scene.clip_error.find("--skeleton") != std::string::npos)
        fail("no mesh and no joints, only animations made for a model's joints: make motions from it with zrv motion "
             "--skeleton MODEL");
    // With no source skeleton JSON given, the built-in sample one is parsed through the same path.
    const Source src = parse_source(opt.source_json.empty() ? sample_source_json() : opt.source_json);
    const std::vector<MapEntry> map = parse_map(opt.map_json, scene);
    RestSkeleton rest = rest_skeleton(scene, map, opt, res);
    Skeleton &sk = rest.skeleton;
    time.done("joint map and orientation");
    RawMesh raw = gather_meshes(scene, sk, opt.rest_bind, res);
    place_anchors(raw, sk, res);
    time.done("meshes");

    const int *jn = sk.joint_node;
    // Counts as humanoid when joint slots 12 and 15, or 14 and 17, are mapped, and at least one of
    // 11, 6 or 1 is; joint_node holds a negative value for an unmapped slot.
    const bool humanoid = ((jn[12] >= 0 && jn[15] >= 0) || (jn[14] >= 0 && jn[17] >= 0)) && (jn[11] >= 0 || jn[6] >= 0 || jn[1] >= 0);
    Placing placing;
    placing.rest_bind = opt.rest_bind;
    double bottom = 0;
    // choose_scale also writes bottom through its reference, which stand_on_floor and build_bones
    // then read, so it must run first. The source ground and res.height are divided by the scale
    // before stand_on_floor gets them.
    placing.scale = choose_scale(raw, scene, opt, humanoid, res, bottom);
    placing.lift = stand_on_floor(src.ground / placing.scale, res.height / placing.scale, bottom, raw, sk, res);
    RigBones rb = build_bones(scene, sk, src, placing.scale, bottom, res);
    WeldedMesh mesh = weld(raw, placing.scale, res);
    time.done("bones and welding");

    zkit::Rig rig;
    // Taken before fit_mesh and the moves below, so self_check can tell whether fitting dropped
    // vertices.
    const size_t welded = mesh.vertices.size();
    std::vector<uint8_t> region = body_regions(mesh, sk);
    std::vector<std::string> names;
    for (int node : sk.bone_node) names.push_back(scene.nodes[node].name);
    FitOptions fo;
    fo.version = opt.version, fo.max_vertices = opt.max_vertices, fo.simplify = opt.simplify, fo.height = res.height;
    std::string why;
    // A false return carries its reason in why; fail turns it into a Fail that guarded reports
    // with the model's name.
    if (!fit_mesh(FitMesh{mesh.vertices, mesh.weights, mesh.triangles, region, mesh.vertex_mesh}, names, fo, rig.parts,
                  rig.extra, res.report, res.warnings, why))
        fail(why);
    time.done("vertex limit and parts");

    rig.version = opt.version;
    for (int j = 0; j < 18; ++j)
        for (int c = 0; c < 3; ++c) rig.source_rest[j][c] = (float)src.pos[j][c];
    rig.bones = std::move(rb.bones);
    rig.root_bone = rb.root;
    rig.source_scale = rb.source_scale;
    rig.vertices = std::move(mesh.vertices);
    rig.weights = std::move(mesh.weights);
    rig.triangles = std::move(mesh.triangles);

    // The blob is written before the checks below; if they fail, import_timed clears it.
    res.blob = zkit::write(rig).bytes;
    res.bones = (uint32_t)rig.bones.size();
    res.vertices = (uint32_t)rig.vertices.size();
    res.triangles = (uint32_t)rig.triangles.size();
    std::string bones_text;
    // Lists bones as "0=Hips(j0), 1=#7": an unnamed node shows as '#' and its node index, and
    // "(jN)" is added when the bone takes joint slot N.
    for (size_t b = 0; b < sk.bone_node.size(); ++b) {
        const Node &n = scene.nodes[sk.bone_node[b]];
        bones_text += (b ? ", " : "") + std::to_string(b) + "=" +
                      (n.name.empty() ? "#" + std::to_string(sk.bone_node[b]) : excerpt(n.name, 60)) +
                      (sk.joint_of_bone[b] >= 0 ? "(j" + std::to_string(sk.joint_of_bone[b]) + ")" : "");
    }
    note(res, std::to_string(rig.bones.size()) + " bones: " + bones_text);
    check_orientation(rig, rest.orientation, res.height, rest.report_at, res);
    self_check(scene, sk, placing, rig, rig.vertices.size() < welded, res.blob, src, rig_host_rest(scene, sk), res.height, res);
    time.done("write and self-check");
    note(res, "time: " + time.text);
}

// A message about the map or the source skeleton ("map file: ...", "source
// skeleton: ...") names that file first when the caller gave its name; the
// model is named after a map entry that looked for a node in it.
std::string locate(const std::string &message, const std::string &model, const Options &o) {
    // Prefix tests use rfind at position 0. For "map file: no node 'Hip'" with map_name "m.json"
    // and model "a.glb" the result is "m.json: no node 'Hip' (in a.glb)"; when no tag matches, or
    // the caller gave no file name, it is "a.glb: map file: ...".
    const struct {
        const char *tag;
        const std::string &file;
    } files[] = {{"map file: ", o.map_name}, {"source skeleton: ", o.source_name}};
    for (const auto &f : files) {
        if (message.rfind(f.tag, 0) != 0 || f.file.empty()) continue;
        const std::string rest = message.substr(std::strlen(f.tag));
        return f.file + ": " + rest + (rest.find("node") != std::string::npos ? " (in " + model + ")" : "");
    }
    return model + ": " + message;
}

bool import_timed(Scene &scene, const std::string &name, const Options &options, Result &result,
                  std::string &error, StageTimes &time) {
    // Reader notes go into the report before any stage runs, so they stay even when a stage fails.
    result.report.insert(result.report.end(), scene.notes.begin(), scene.notes.end());
    result.external_files = scene.external_files;
    if (guarded(name, error, [&] { run_stages(scene, options, result, time); })) return true;
    error = locate(error.substr(name.size() + 2), name, options);  // guarded wrote "<name>: <message>"
    // A failed import returns no blob, even when run_stages had already written one.
    result.blob.clear();
    return false;
}

}  // namespace

// The reader the bytes call for.
bool read_scene(const std::vector<uint8_t> &bytes, const std::string &name, const std::string &base, Scene &scene,
                std::string &error) {
    // The reader is chosen from the bytes alone, not from the name.
    const ModelFormat format = detect_format(bytes);
    switch (format.reader) {
    case Reader::gltf: return read_gltf(bytes, name, base, scene, error);
    case Reader::assimp: return read_assimp(bytes, format, name, scene, error);
    case Reader::iqm: return read_iqm(bytes, name, scene, error);
    case Reader::none: break;
    }
    // Reached for Reader::none; the message carries whatever name detect_format gave the bytes.
    error = name + ": not a model file this importer reads (looks like " + format.name + ")";
    return false;
}

// For a scene already read: timing starts here, so the report has no "read" entry.
bool import_scene(Scene &scene, const std::string &name, const Options &options, Result &result, std::string &error) {
    StageTimes time;
    return import_timed(scene, name, options, result, error, time);
}

// Builds the source skeleton JSON from the built-in sample rest: ground 0 and 18 joints, each with
// its sample position and the identity rotation (0, 0, 0, 1).
std::string sample_source_json() {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    nlohmann::json j;
    j["ground"] = 0.0;
    j["joints"] = nlohmann::json::array();
    for (int k = 0; k < 18; ++k) j["joints"].push_back({{"position", {rest[k][0], rest[k][1], rest[k][2]}}, {"rotation", {0, 0, 0, 1}}});
    return j.dump();
}

// Parses before writing anything, so on failure out is untouched; each joint's 3 x 3 rotation is
// stored row by row, row r at 3r to 3r + 2. Only Fail is caught here.
bool read_source_skeleton(const std::string &json_text, SourceSkeleton &out, std::string &error) {
    try {
        const Source s = parse_source(json_text.empty() ? sample_source_json() : json_text);
        for (int j = 0; j < 18; ++j)
            for (int r = 0; r < 3; ++r) {
                out.pos[j][r] = s.pos[j][r];
                for (int c = 0; c < 3; ++c) out.rot[j][3 * r + c] = s.rot[j][r][c];
            }
        out.ground = s.ground;
    } catch (const Fail &e) {
        error = first_line(e.what());
        return false;
    }
    return true;
}

// The base is the directory part of path: "models/a.glb" gives "models", "a.glb" gives ".", and
// "/a.glb" gives "" and then "/". The bytes are read with the kMaxModelBytes cap.
bool import_file(const std::string &path, const Options &options, Result &result, std::string &error) {
    std::vector<uint8_t> bytes;
    if (!zkit::read_file(path, kMaxModelBytes, bytes, error)) return false;
    std::string base = path;
    const size_t slash = base.find_last_of("/\\");
    base = slash == std::string::npos ? "." : base.substr(0, slash);
    if (base.empty()) base = "/";
    Scene scene;
    // Created before reading, so the first time entry, "read", covers parsing.
    StageTimes time;
    if (!read_scene(bytes, path, base, scene, error)) return false;
    time.done("read");
    return import_timed(scene, path, options, result, error, time);
}

// Same as import_file for bytes already in memory, with an empty base directory passed to the
// reader.
bool import_memory(const std::vector<uint8_t> &bytes, const std::string &name, const Options &options, Result &result,
                   std::string &error) {
    Scene scene;
    StageTimes time;
    if (!read_scene(bytes, name, "", scene, error)) return false;
    time.done("read");
    return import_timed(scene, name, options, result, error, time);
}

}  // namespace zimport
