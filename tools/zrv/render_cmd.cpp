// zrv render: pictures of a rig blob posed by a motion file (by default the
// sample walk, the demo's motion), at its rest or its bind pose: a contact
// sheet, an animated GIF, and the skinned mesh as OBJ.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "gif.h"
#include "motion_file.h"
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
    std::string rig, out, obj, pose = "walk", motion, gif;
    int frames = 0;  // 0: every frame of the motion (the sheet shows 8 of them)
    int every = 0;   // 0: not given
};

// True when `path` ends in ".<ext>", in any case (A.PNG is a PNG too).
bool has_extension(const std::string &path, const std::string &ext) {
    if (path.size() < ext.size() + 1 || path[path.size() - ext.size() - 1] != '.') return false;
    for (size_t k = 0; k < ext.size(); ++k)
        if (std::tolower((unsigned char)path[path.size() - ext.size() + k]) != ext[k]) return false;
    return true;
}

// Most frames an animated GIF gets (about 40 s at 25 per second).
constexpr size_t kMaxGifFrames = 1000;

// The motion frames to draw: every K-th, N evenly spaced, or all of them.
std::vector<uint32_t> chosen_frames(uint32_t count, int frames, int every) {
    std::vector<uint32_t> out;
    if (every > 0) {
        for (uint64_t f = 0; f < count; f += (uint64_t)every) out.push_back((uint32_t)f);
    } else if (frames > 0) {
        for (int k = 0; k < frames; ++k)
            out.push_back(frames == 1 ? 0 : (uint32_t)((2ull * k * (count - 1) + (frames - 1)) / (2ull * (frames - 1))));
    } else {
        for (uint32_t f = 0; f < count; ++f) out.push_back(f);
    }
    return out;
}

// Every output is looked at before anything is drawn or written, so a bad
// second output never leaves the first one written.
bool outputs_usable(const RenderArgs &a) {
    const std::string ext = zview::sheet_extension();
    if (a.out.empty() && a.obj.empty() && a.gif.empty()) {
        fail("render: nothing to write: give -o OUT." + ext + ", --gif OUT.gif and/or --obj OUT.obj");
        return false;
    }
    if (!a.gif.empty() && !zview::gif_available()) {
        fail("render: GIF is not available in this build (no giflib for it); use -o for a contact sheet");
        return false;
    }
    if (a.frames > 0 && a.every > 0) {
        fail("render: give --frames or --every, not both");
        return false;
    }
    const std::string stem = std::filesystem::path(a.rig).stem().string();
    for (const std::string *path : {&a.out, &a.obj, &a.gif}) {
        if (path->empty()) continue;
        const std::string kind = path == &a.out ? ext : path == &a.obj ? std::string("obj") : std::string("gif");
        std::string why = zkit::output_problem(*path);
        if (!why.empty() && std::filesystem::is_directory(*path))
            why += "; name the file inside it, for example " + (std::filesystem::path(*path) / (stem + "." + kind)).string();
        if (why.empty() && path == &a.out && !has_extension(a.out, ext))
            why = a.out + ": this build writes " + zview::sheet_format() + " pictures; name the output " +
                  std::filesystem::path(a.out).replace_extension(ext).string();
        if (why.empty() && path == &a.gif && !has_extension(a.gif, "gif"))
            why = a.gif + ": the animation is a GIF; name it " + std::filesystem::path(a.gif).replace_extension("gif").string();
        if (!why.empty()) return fail(why + " (nothing was written)"), false;
        if (refuse_clash(*path, {{"the rig blob", a.rig}, {"the motion file", a.motion}})) return false;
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
    // The motion: a file, the sample walk for this rig's source skeleton, or
    // the one frame of the rest or bind pose.
    zkit::Motion motion;
    std::string error;
    const bool moving = !a.motion.empty() || a.pose == "walk";
    if (!a.motion.empty()) {
        if (!zkit::read_motion(a.motion, motion, error)) return fail(error), 2;
    } else if (a.pose == "walk") {
        motion = zkit::sample_walk(rig.source_rest);
    } else {
        motion.poses = rest;
    }
    // A still (rest, bind) is one picture whatever --frames says.
    const std::vector<uint32_t> chosen = moving ? chosen_frames(motion.frame_count(), a.frames, a.every)
                                                : std::vector<uint32_t>{0};
    const int frames = (int)chosen.size();
    std::vector<uint32_t> gif_frames = chosen;
    if (a.frames == 0 && a.every == 0 && moving)  // about 20 pictures a second
        gif_frames = chosen_frames(motion.frame_count(), 0, std::max(1, (int)std::lround(motion.fps / 20.0f)));
    if (!a.gif.empty() && gif_frames.size() > kMaxGifFrames) {
        fail("render: " + std::to_string(gif_frames.size()) + " frames for the GIF, more than " +
             std::to_string(kMaxGifFrames) + "; choose fewer with --every or --frames");
        return 2;
    }
    const int gif_delay = (int)std::lround(100.0 * (gif_frames.size() > 1 ? gif_frames[1] - gif_frames[0] : 1) / motion.fps);
    zview::GifFrames gif(zview::kTileWidth, zview::kTileHeight);
    size_t next_gif = 0;
    const std::string what = !a.motion.empty() ? "motion " + a.motion : "pose " + a.pose;
    const std::vector<float> colour = zview::part_vertex_colours(rig);
    const zview::SheetLayout layout = zview::sheet_layout(frames);
    zview::Image sheet(layout.width, layout.height);
    const float fov = 34.0f;
    const float distance = 0.5f * 1.5f * height / std::tan(0.5f * fov * 3.14159265f / 180.0f);
    const float view_dir[3] = {-0.62f, 0.22f, 0.75f};
    const float view_len = std::sqrt(view_dir[0] * view_dir[0] + view_dir[1] * view_dir[1] + view_dir[2] * view_dir[2]);
    int tile = 0;
    const uint32_t last = std::max(chosen.back(), gif_frames.back());
    for (uint32_t f = 0; f <= last; ++f) {
        const bool in_sheet = tile < layout.tiles && chosen[zview::tile_frame(layout, frames, tile)] == f;
        const bool in_gif = !a.gif.empty() && next_gif < gif_frames.size() && gif_frames[next_gif] == f;
        if (!in_sheet && !in_gif && f != chosen.back()) continue;
        const int flags = a.pose == "bind" && a.motion.empty() ? ZRV_FLAG_BIND_POSE : 0;
        st = zrv_evaluate(blob.data(), size, motion.frame(f), flags, bones.data(), bcap, verts.data(), vcap);
        if (st != 0) {
            fail(a.rig + ": zrv_evaluate returned " + std::to_string(st) + " " + zrv_status_name(st) + " at frame " +
                 std::to_string(f));
            return 1;
        }
        // The camera follows the character at the height of its bind pose.
        auto draw = [&](zview::Image &image, int x0, int y0, const std::string &label) {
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
            zview::render_tile(scene, zview::look_at(eye, target, fov), image, x0, y0, zview::kTileWidth,
                               zview::kTileHeight, label);
        };
        if (in_gif) {
            zview::Image picture(zview::kTileWidth, zview::kTileHeight);
            char label[64];
            std::snprintf(label, sizeof label, "%.2f s", f / (double)motion.fps);
            draw(picture, 0, 0, label);
            gif.add(picture, gif_delay);
            ++next_gif;
        }
        if (in_sheet) {
            char label[64];
            std::snprintf(label, sizeof label, "frame %d", f);
            draw(sheet, (tile % layout.columns) * zview::kTileWidth, (tile / layout.columns) * zview::kTileHeight,
                 moving ? label : a.pose);
            ++tile;
        }
    }
    if (!a.out.empty()) {
        const std::string e = zview::write_sheet(a.out, sheet);
        if (!e.empty()) return fail(e), 2;
        std::printf("wrote %s (%d x %d, %d frame%s, %s)\n", a.out.c_str(), layout.width, layout.height, tile,
                    tile == 1 ? "" : "s", what.c_str());
    }
    if (!a.gif.empty()) {
        const std::string e = gif.write(a.gif);
        if (!e.empty()) return fail(e), 2;
        std::printf("wrote %s (%d x %d, %zu frames, %d/100 s each, %s)\n", a.gif.c_str(), zview::kTileWidth,
                    zview::kTileHeight, gif.count(), gif_delay, what.c_str());
    }
    if (!a.obj.empty()) {
        const std::string e = zview::write_obj(a.obj, verts.data(), rig.vertex_count, rig.triangles,
                                               "zrv render: " + a.rig + ", " + what + ", last frame");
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
    cmd->add_option("--pose", a->pose, "walk (the sample walk, tools/data/sample_walk.zrvm), rest (source at rest) or "
                                       "bind (bind-pose flag); not with --motion")
        ->check(CLI::IsMember({"walk", "rest", "bind"}));
    cmd->add_option("--motion", a->motion, "motion file to play (zrv motion writes them)");
    cmd->add_option("--frames", a->frames, "draw N evenly spaced frames of the motion (the sheet shows up to 8 of them)")
        ->check(CLI::Range(1, 100000));
    cmd->add_option("--every", a->every, "draw every K-th frame of the motion")->check(CLI::Range(1, 100000));
    cmd->add_option("--gif", a->gif, "also write an animated GIF of the chosen frames (default about 20 a second)");
    cmd->footer("exit status: 0 written, 1 the blob is invalid or the library failed, 2 unusable input or output");
    cmd->callback([a, &exit_code] { exit_code = run_render(*a); });
}

}  // namespace zrv_tool
