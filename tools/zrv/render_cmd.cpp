// zrv render: pictures of a rig blob posed by a motion file (by default the
// sample walk, the demo's motion), at its rest or its bind pose: a contact
// sheet, an animated GIF, and the skinned mesh as OBJ; any picture size, four
// views, and a camera that keeps the character whole in every frame drawn.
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
#include "source_pose.h"
#include "sheet_layout.h"
#include "status_names.h"
#include "zoravel.h"
#include "zrv.h"

namespace zrv_tool {
namespace {

struct RenderArgs {
    std::string rig, out, obj, pose = "walk", motion, gif, size = "256x320", view = "three-quarter";
    int frames = 0;  // 0: every frame of the motion (the sheet shows 8 of them)
    int every = 0;   // 0: not given
    int frame = -1;  // --frame K; -1: not given
};

// Where the camera looks from, as a direction from the character (which
// faces +z, its left on +x). "side" looks at its right side, so that it walks
// to the right of the picture.
struct View {
    const char *name;
    float dir[3];
};
constexpr View kViews[] = {
    {"three-quarter", {-0.62f, 0.22f, 0.75f}},
    {"front", {0.0f, 0.18f, 1.0f}},
    {"side", {-1.0f, 0.18f, 0.0f}},
    {"top", {0.0f, 1.0f, 0.05f}},
};

// The vertical field of view, and the share of the picture's half-width and
// half-height the character may fill (the rest is margin, and room for the label).
constexpr float kFov = 34.0f;
constexpr float kFill = 0.82f;
constexpr int kMinSide = 64, kMaxSide = 2048;

// True when `path` ends in ".<ext>", in any case (A.PNG is a PNG too).
bool has_extension(const std::string &path, const std::string &ext) {
    if (path.size() < ext.size() + 1 || path[path.size() - ext.size() - 1] != '.') return false;
    for (size_t k = 0; k < ext.size(); ++k)
        if (std::tolower((unsigned char)path[path.size() - ext.size() + k]) != ext[k]) return false;
    return true;
}

// "WxH" with each side within kMinSide..kMaxSide; false when it is not.
bool parse_size(const std::string &text, int &w, int &h) {
    char x = 0, extra = 0;
    return std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &extra) == 3 && (x == 'x' || x == 'X') && w >= kMinSide &&
           w <= kMaxSide && h >= kMinSide && h <= kMaxSide;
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
    if ((a.frames > 0) + (a.every > 0) + (a.frame >= 0) > 1) {
        fail("render: give one of --frames, --every and --frame");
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
        if (!why.empty()) return fail(why + zkit::kNothingWritten), false;
        if (refuse_clash(*path, {{"the rig blob", a.rig}, {"the motion file", a.motion}})) return false;
    }
    return true;
}

// A motion file given as the rig: the one mix-up whose cure is an option of
// this command (other kinds of file are named by the readers themselves).
bool inputs_of_their_kind(const RenderArgs &a) {
    if (zkit::file_kind(a.rig) == zkit::FileKind::motion)
        return fail(a.rig + ": this is a motion file; pass it with --motion"), false;
    return true;
}

// The camera for a picture: a fixed direction and distance, its target
// following the character across the floor at a fixed height.
struct Framing {
    float dir[3];       // unit vector from the target to the eye
    float height = 0;   // of the target
    float distance = 0;
};

// The target of `box`'s frame: the middle of its floor plan, at the framing's height.
void target_of(const Framing &fr, const zview::Box &box, float target[3]) {
    target[0] = 0.5f * (box.lo[0] + box.hi[0]);
    target[1] = fr.height;
    target[2] = 0.5f * (box.lo[2] + box.hi[2]);
}

// Raises `fr.distance` until every vertex of this frame lies within kFill
// of the picture's half-width and half-height (aspect w / h): a vertex at
// (x, y) across and up and z along the view from the target needs
// distance >= |x| / tan_w - z and >= |y| / tan_h - z.
void fit_frame(Framing &fr, const zview::Camera &basis, float aspect, const std::vector<float> &verts, uint32_t count) {
    const zview::Box box = zview::bounds(verts, count);
    float target[3];
    target_of(fr, box, target);
    const float tan_h = kFill * basis.tan_half_fov, tan_w = tan_h * aspect;
    for (uint32_t i = 0; i < count; ++i) {
        float d[3], x = 0, y = 0, z = 0;
        for (int k = 0; k < 3; ++k) d[k] = verts[6 * (size_t)i + k] - target[k];
        for (int k = 0; k < 3; ++k) x += d[k] * basis.right[k], y += d[k] * basis.up[k], z += d[k] * basis.forward[k];
        fr.distance = std::max({fr.distance, std::fabs(x) / tan_w - z, std::fabs(y) / tan_h - z});
    }
}

int run_render(const RenderArgs &a) {
    if (!outputs_usable(a)) return 2;
    int tile_w = 0, tile_h = 0;
    if (!parse_size(a.size, tile_w, tile_h)) {
        fail("render: --size takes WIDTHxHEIGHT in pixels, each " + std::to_string(kMinSide) + " to " +
             std::to_string(kMaxSide) + ", not '" + a.size + "'");
        return 2;
    }
    if (!inputs_of_their_kind(a)) return 2;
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
    const uint32_t count = moving ? motion.frame_count() : 1;
    if (a.frame >= 0 && (uint32_t)a.frame >= count) {
        fail("render: --frame " + std::to_string(a.frame) +
             (moving ? " is past the motion's last frame, " + std::to_string(count - 1) : ": a still pose has frame 0 only"));
        return 2;
    }
    // A still (rest, bind) is one picture whatever --frames says.
    const std::vector<uint32_t> chosen = a.frame >= 0 ? std::vector<uint32_t>{(uint32_t)a.frame}
                                         : moving     ? chosen_frames(count, a.frames, a.every)
                                                      : std::vector<uint32_t>{0};
    const int frames = (int)chosen.size();
    std::vector<uint32_t> gif_frames = chosen;
    if (a.frames == 0 && a.every == 0 && a.frame < 0 && moving)  // about 20 pictures a second
        gif_frames = chosen_frames(count, 0, std::max(1, (int)std::lround(motion.fps / 20.0f)));
    if (!a.gif.empty() && gif_frames.size() > kMaxGifFrames) {
        fail("render: " + std::to_string(gif_frames.size()) + " frames for the GIF, more than " +
             std::to_string(kMaxGifFrames) + "; choose fewer with --every or --frames");
        return 2;
    }
    const zview::SheetLayout layout = zview::sheet_layout(frames, tile_w, tile_h);
    // Every frame drawn (the sheet's tiles, the GIF's frames) and the OBJ's.
    std::vector<uint32_t> drawn;
    for (int t = 0; t < layout.tiles; ++t) drawn.push_back(chosen[zview::tile_frame(layout, frames, t)]);
    if (!a.gif.empty()) drawn.insert(drawn.end(), gif_frames.begin(), gif_frames.end());
    drawn.push_back(chosen.back());
    std::sort(drawn.begin(), drawn.end());
    drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());

    const int flags = a.pose == "bind" && a.motion.empty() ? ZRV_FLAG_BIND_POSE : 0;
    // Each motion frame played on this rig (zrvm_play_frame), then posed and skinned.
    float played[216];
    auto skin = [&](uint32_t f) {
        if (!zkit::play_frame(rig.source_rest, motion.frame(moving ? f : 0), played)) {
            fail(a.rig + ": frame " + std::to_string(f) + " cannot be played on this rig");
            return false;
        }
        const int32_t st = zrv_evaluate(blob.data(), size, played, flags, bones.data(), bcap, verts.data(), vcap);
        if (st != 0)
            fail(a.rig + ": zrv_evaluate returned " + std::to_string(st) + " " + zrv_status_name(st) + " at frame " +
                 std::to_string(f));
        return st == 0;
    };
    // The framing, from the character's bounds over every frame drawn: the
    // target's height halfway up them all, then the distance that keeps each
    // frame's hands and feet inside the picture.
    Framing framing;
    const View *view = &kViews[0];
    for (const View &v : kViews)
        if (a.view == v.name) view = &v;
    const float len = std::sqrt(view->dir[0] * view->dir[0] + view->dir[1] * view->dir[1] + view->dir[2] * view->dir[2]);
    for (int k = 0; k < 3; ++k) framing.dir[k] = view->dir[k] / len;
    const float origin[3] = {0, 0, 0};
    const zview::Camera basis = zview::look_at(framing.dir, origin, kFov);
    zview::Box all;
    for (uint32_t f : drawn) {
        if (!skin(f)) return 1;
        const zview::Box box = zview::bounds(verts, rig.vertex_count);
        all.add(box.lo), all.add(box.hi);
    }
    framing.height = 0.5f * (all.lo[1] + all.hi[1]);
    for (uint32_t f : drawn) {
        if (!skin(f)) return 1;
        fit_frame(framing, basis, (float)tile_w / (float)tile_h, verts, rig.vertex_count);
    }
    framing.distance = std::max(framing.distance, 1e-3f);

    const int gif_delay = (int)std::lround(100.0 * (gif_frames.size() > 1 ? gif_frames[1] - gif_frames[0] : 1) / motion.fps);
    zview::GifFrames gif(tile_w, tile_h);
    size_t next_gif = 0;
    const std::string what = !a.motion.empty() ? "motion " + a.motion : "pose " + a.pose;
    const std::vector<float> colour = zview::part_vertex_colours(rig);
    zview::Image sheet(layout.width, layout.height);
    int tile = 0;
    for (uint32_t f : drawn) {
        if (!skin(f)) return 1;
        auto draw = [&](zview::Image &image, int x0, int y0, const std::string &label) {
            float target[3], eye[3];
            target_of(framing, zview::bounds(verts, rig.vertex_count), target);
            for (int k = 0; k < 3; ++k) eye[k] = target[k] + framing.dir[k] * framing.distance;
            zview::Scene scene;
            scene.verts = verts.data();
            scene.vertex_count = rig.vertex_count;
            scene.triangles = &rig.triangles;
            scene.vertex_colour = &colour;
            zview::render_tile(scene, zview::look_at(eye, target, kFov), image, x0, y0, tile_w, tile_h, label);
        };
        // More frames asked for than the motion has repeat some: each repeat is drawn.
        for (; !a.gif.empty() && next_gif < gif_frames.size() && gif_frames[next_gif] == f; ++next_gif) {
            zview::Image picture(tile_w, tile_h);
            char label[64];
            std::snprintf(label, sizeof label, "%.2f s", f / (double)motion.fps);
            draw(picture, 0, 0, label);
            gif.add(picture, gif_delay);
        }
        for (; tile < layout.tiles && chosen[zview::tile_frame(layout, frames, tile)] == f; ++tile)
            draw(sheet, (tile % layout.columns) * tile_w, (tile / layout.columns) * tile_h,
                 moving ? "frame " + std::to_string(f) : a.pose);
    }
    // The OBJ is of the last frame chosen, the last one skinned.
    const uint32_t obj_frame = chosen.back();
    if (!a.out.empty()) {
        const std::string e = zview::write_sheet(a.out, sheet);
        if (!e.empty()) return fail(e), 2;
        std::printf("wrote %s (%d x %d, %d frame%s, %s, %s view)\n", a.out.c_str(), layout.width, layout.height, tile,
                    tile == 1 ? "" : "s", what.c_str(), view->name);
    }
    if (!a.gif.empty()) {
        const std::string e = gif.write(a.gif);
        if (!e.empty()) return fail(e), 2;
        std::printf("wrote %s (%d x %d, %zu frames, %d/100 s each, %s, %s view)\n", a.gif.c_str(), tile_w, tile_h,
                    gif.count(), gif_delay, what.c_str(), view->name);
    }
    if (!a.obj.empty()) {
        const std::string frame_text = moving ? "frame " + std::to_string(obj_frame) : a.pose;
        const std::string e = zview::write_obj(a.obj, verts.data(), rig.vertex_count, rig.triangles,
                                               "zrv render: " + a.rig + ", " + what + ", " + frame_text);
        if (!e.empty()) return fail(e), 2;
        std::printf("wrote %s (%u vertices, %u triangles, %s)\n", a.obj.c_str(), rig.vertex_count, rig.triangle_count,
                    frame_text.c_str());
    }
    return 0;
}

}  // namespace

void add_render(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("render", "draw a rig blob posed and skinned by the library");
    auto a = std::make_shared<RenderArgs>();
    cmd->add_option("RIG", a->rig, "rig blob file")->required();
    cmd->add_option("-o,--output", a->out, std::string("picture to write (.") + zview::sheet_extension() + ")");
    cmd->add_option("--obj", a->obj, "also write the skinned mesh of the last frame chosen (or --frame K) as Wavefront OBJ");
    cmd->add_option("--pose", a->pose, "walk (the sample walk, tools/data/sample_walk.zrvm), rest (source at rest) or "
                                       "bind (bind-pose flag); not with --motion")
        ->check(CLI::IsMember({"walk", "rest", "bind"}));
    cmd->add_option("--motion", a->motion, "motion file to play (zrv motion writes them)");
    cmd->add_option("--frames", a->frames, "draw N evenly spaced frames of the motion (the sheet shows up to 8 of them)")
        ->check(CLI::Range(1, 100000));
    cmd->add_option("--every", a->every, "draw every K-th frame of the motion")->check(CLI::Range(1, 100000));
    cmd->add_option("--frame", a->frame, "draw frame K alone (0 is the first): one picture, and the OBJ of that frame")
        ->check(CLI::Range(0, 1000000));
    cmd->add_option("--gif", a->gif, "also write an animated GIF of the chosen frames (default about 20 a second)");
    cmd->add_option("--size", a->size, "size of each picture in pixels, WIDTHxHEIGHT (default 256x320)");
    cmd->add_option("--view", a->view, "where the camera looks from: three-quarter (front left of the character, the "
                                       "default), front, side (its right side) or top")
        ->check(CLI::IsMember({"three-quarter", "front", "side", "top"}));
    cmd->footer("exit status: 0 written, 1 the blob is invalid or the library failed, 2 unusable input or output");
    cmd->callback([a, &exit_code] { exit_code = run_render(*a); });
}

}  // namespace zrv_tool
