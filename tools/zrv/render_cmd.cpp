// zrv render: pictures of a rig blob posed by the sample source motion (the
// demo's walk), at its rest or its bind pose, and the skinned mesh as OBJ.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "output.h"
#include "render.h"
#include "rig_view.h"
#include "sample_character.h"
#include "shading.h"
#include "sheet_layout.h"
#include "status_names.h"
#include "zoravel.h"
#include "zrv.h"

namespace zrv_tool {
namespace {

struct RenderArgs {
    std::string rig, out, obj, pose = "walk";
    int frames = 0;  // 0: 8 for walk, 1 otherwise
};

// True when `path` ends in ".<ext>", in any case (A.PNG is a PNG too).
bool has_extension(const std::string &path, const std::string &ext) {
    if (path.size() < ext.size() + 1 || path[path.size() - ext.size() - 1] != '.') return false;
    for (size_t k = 0; k < ext.size(); ++k)
        if (std::tolower((unsigned char)path[path.size() - ext.size() + k]) != ext[k]) return false;
    return true;
}

// Every output is looked at before anything is drawn or written, so a bad
// second output never leaves the first one written.
bool outputs_usable(const RenderArgs &a) {
    const std::string ext = zview::sheet_extension();
    if (a.out.empty() && a.obj.empty()) {
        fail("render: nothing to write: give -o OUT." + ext + " and/or --obj OUT.obj");
        return false;
    }
    const std::string stem = std::filesystem::path(a.rig).stem().string();
    for (const std::string *path : {&a.out, &a.obj}) {
        if (path->empty()) continue;
        const std::string kind = path == &a.out ? ext : std::string("obj");
        std::string why = zkit::output_problem(*path);
        if (!why.empty() && std::filesystem::is_directory(*path))
            why += "; name the file inside it, for example " + (std::filesystem::path(*path) / (stem + "." + kind)).string();
        if (why.empty() && path == &a.out && !has_extension(a.out, ext))
            why = a.out + ": this build writes " + zview::sheet_format() + " pictures; name the output " +
                  std::filesystem::path(a.out).replace_extension(ext).string();
        if (!why.empty()) return fail(why + " (nothing was written)"), false;
        if (refuse_clash(*path, {{"the rig blob", a.rig}})) return false;
    }
    return true;
}

int run_render(const RenderArgs &a) {
    if (!outputs_usable(a)) return 2;
    std::vector<uint8_t> blob;
    if (!load_blob(a.rig, blob)) return 2;
    const uint32_t size = (uint32_t)blob.size();
    const int32_t valid = zrv_validate(blob.empty() ? nullptr : blob.data(), size);
    if (valid != 0) {
        fail(a.rig + ": invalid rig blob: status " + std::to_string(valid) + " " + zrv_status_name(valid) + ": " +
             zrv_status_meaning(valid) + " (zrv check says where)");
        return 1;
    }
    const zview::RigView rig = zview::read_rig(blob.data());
    std::vector<float> bones(12 * (size_t)rig.bone_count), verts(6 * (size_t)rig.vertex_count);
    const uint32_t bcap = (uint32_t)bones.size(), vcap = (uint32_t)verts.size();
    const std::vector<float> rest = zkit::sample_rest_pose(rig.source_rest);
    int32_t st = zrv_evaluate(blob.data(), size, rest.data(), ZRV_FLAG_BIND_POSE, bones.data(), bcap, verts.data(), vcap);
    if (st != 0) {
        fail(a.rig + ": zrv_evaluate (bind pose) returned " + std::to_string(st) + " " + zrv_status_name(st));
        return 1;
    }
    const zview::Box bind = zview::bounds(verts, rig.vertex_count);
    const float height = std::max(bind.height(), 1e-3f);
    const int frames = a.frames > 0 ? a.frames : a.pose == "walk" ? 8 : 1;
    const double reach[3] = {-0.3, 1.9, 0.7};  // the sample motion's hand target, in source units
    const std::vector<float> colour = zview::part_vertex_colours(rig);
    const zview::SheetLayout layout = zview::sheet_layout(frames);
    zview::Image sheet(layout.width, layout.height);
    const float fov = 34.0f;
    const float distance = 0.5f * 1.5f * height / std::tan(0.5f * fov * 3.14159265f / 180.0f);
    const float view_dir[3] = {-0.62f, 0.22f, 0.75f};
    const float view_len = std::sqrt(view_dir[0] * view_dir[0] + view_dir[1] * view_dir[1] + view_dir[2] * view_dir[2]);
    int tile = 0;
    for (int f = 0; f < frames; ++f) {
        const double t = frames > 1 ? 1.4 * f / (frames - 1) : 0.0;
        std::vector<float> pose = a.pose == "walk" ? zkit::sample_motion(rig.source_rest, t, reach) : rest;
        const int flags = a.pose == "bind" ? ZRV_FLAG_BIND_POSE : 0;
        st = zrv_evaluate(blob.data(), size, pose.data(), flags, bones.data(), bcap, verts.data(), vcap);
        if (st != 0) {
            fail(a.rig + ": zrv_evaluate returned " + std::to_string(st) + " " + zrv_status_name(st) + " at frame " +
                 std::to_string(f));
            return 1;
        }
        if (tile < layout.tiles && zview::tile_frame(layout, frames, tile) == f) {
            const zview::Box box = zview::bounds(verts, rig.vertex_count);
            const float target[3] = {0.5f * (box.lo[0] + box.hi[0]), bind.lo[1] + 0.5f * height,
                                     0.5f * (box.lo[2] + box.hi[2])};
            float eye[3];
            for (int k = 0; k < 3; ++k) eye[k] = target[k] + view_dir[k] / view_len * distance;
            zview::Scene scene;
            scene.verts = verts.data();
            scene.vertex_count = rig.vertex_count;
            scene.triangles = &rig.triangles;
            scene.vertex_colour = &colour;
            const int x0 = (tile % layout.columns) * zview::kTileWidth, y0 = (tile / layout.columns) * zview::kTileHeight;
            char label[64];
            std::snprintf(label, sizeof label, "frame %d", f);
            zview::render_tile(scene, zview::look_at(eye, target, fov), sheet, x0, y0, zview::kTileWidth,
                               zview::kTileHeight, a.pose == "walk" ? label : a.pose);
            ++tile;
        }
    }
    if (!a.out.empty()) {
        const std::string e = zview::write_sheet(a.out, sheet);
        if (!e.empty()) return fail(e), 2;
        std::printf("wrote %s (%d x %d, %d frame%s, pose %s)\n", a.out.c_str(), layout.width, layout.height, tile,
                    tile == 1 ? "" : "s", a.pose.c_str());
    }
    if (!a.obj.empty()) {
        const std::string e = zview::write_obj(a.obj, verts.data(), rig.vertex_count, rig.triangles,
                                               "zrv render: " + a.rig + ", pose " + a.pose + ", last frame");
        if (!e.empty()) return fail(e), 2;
        std::printf("wrote %s (%u vertices, %u triangles)\n", a.obj.c_str(), rig.vertex_count, rig.triangle_count);
    }
    return 0;
}

}  // namespace

void add_render(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("render", "draw a rig blob posed and skinned by the library");
    auto a = std::make_shared<RenderArgs>();
    cmd->add_option("RIG", a->rig, "rig blob file")->required();
    cmd->add_option("-o,--output", a->out, std::string("picture to write (.") + zview::sheet_extension() + ")");
    cmd->add_option("--obj", a->obj, "also write the skinned mesh of the last frame as Wavefront OBJ");
    cmd->add_option("--pose", a->pose, "walk (the sample source motion), rest (source at rest) or bind (bind-pose flag)")
        ->check(CLI::IsMember({"walk", "rest", "bind"}));
    cmd->add_option("--frames", a->frames, "frames of the walk over 1.4 s, up to 8 drawn (default 8; 1 for rest and bind)")
        ->check(CLI::Range(1, 10000));
    cmd->footer("exit status: 0 written, 1 the blob is invalid or the library failed, 2 unusable input or output");
    cmd->callback([a, &exit_code] { exit_code = run_render(*a); });
}

}  // namespace zrv_tool
