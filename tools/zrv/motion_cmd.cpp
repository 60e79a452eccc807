// zrv motion: a motion file (kit/motion_file.h) for the 18-joint source
// skeleton from BVH motion capture or a model's animation clip, retargeted as
// tools/import/motion_import.h describes.
#include <cctype>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "bvh.h"
#include "motion_file.h"
#include "motion_import.h"
#include "zrv.h"

namespace zrv_tool {
namespace {

struct MotionArgs {
    std::string input, out, map, source, clip, facing = "auto", up = "auto", skin, skeleton;
    double fps = 0;
    bool list = false;
};

bool ends_with(const std::string &s, const std::string &tail) {
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower((unsigned char)s[s.size() - tail.size() + i]) != tail[i]) return false;
    return true;
}

int run_motion(const MotionArgs &a) {
    const bool bvh_input = ends_with(a.input, ".bvh") || zkit::file_kind(a.input) == zkit::FileKind::bvh;
    if (a.out.empty() && !a.list) {
        fail("motion: give -o MOTION.zrvm, or --list");
        return 2;
    }
    if (!a.out.empty()) {
        const std::string unusable = zkit::output_problem(a.out);
        if (!unusable.empty()) return fail(unusable + zkit::kNothingWritten), 2;
    }
    if (!refuse_own_kind(a.input, false)) return 2;
    zimport::MotionOptions o;
    o.fps = a.fps;
    o.facing = a.facing, o.up = a.up, o.skin = a.skin;
    if (!a.map.empty() && !read_text(a.map, o.map_json)) return 2;
    if (!a.source.empty() && !read_text(a.source, o.source_json)) return 2;
    std::string error;
    zimport::MotionResult r;
    if (bvh_input && !a.skeleton.empty()) {
        fail("motion: --skeleton is for an IQM animation file without joints; a BVH file holds its own joints");
        return 2;
    }
    if (bvh_input && !a.skin.empty()) {
        fail("motion: --skin chooses a character of a model; a BVH file holds one skeleton");
        return 2;
    }
    if (bvh_input) {
        zimport::Bvh bvh;
        if (!zimport::read_bvh(a.input, bvh, error)) return fail(error), 2;
        // A BVH file holds one clip: index 0.
        if (!a.clip.empty() && a.clip != "0") {
            fail(a.input + ": no clip '" + a.clip + "': a BVH file holds one clip, 0");
            return 2;
        }
        if (a.list)
            std::printf("clip 0: %u frames at %s per second (%.2f s), %zu joints\n", bvh.frames,
                        zkit::fps_text(1.0 / bvh.frame_time).c_str(), (bvh.frames - 1) * bvh.frame_time, bvh.joints.size());
        if (bvh.ignored_values > 0)
            std::printf("warning: %s: %llu values after the %u frames the file announces were ignored\n", a.input.c_str(),
                        (unsigned long long)bvh.ignored_values, bvh.frames);
        if (!zimport::bvh_motion(bvh, o, r, error)) return fail(a.input + ": " + error), 2;
    } else {
        zimport::Scene scene;
        if (!(a.skeleton.empty() ? zimport::read_model_scene(a.input, scene, error)
                                 : zimport::read_animation_scene(a.input, a.skeleton, scene, error)))
            return fail(error), 2;
        if (a.list)
            for (size_t c = 0; c < scene.clips.size(); ++c)
                std::printf("clip %zu '%s': %.3f s, %zu channels\n", c, scene.clips[c].name.c_str(),
                            scene.clips[c].end - scene.clips[c].start, scene.clips[c].channels.size());
        if (!zimport::model_motion(scene, a.clip, o, r, error)) return fail(a.input + ": " + error), 2;
    }
    if (a.list)
        for (const std::string &l : r.report) std::printf("  %s\n", l.c_str());
    else if (!r.character.empty())
        std::printf("%s\n", r.character.c_str());
    if (a.out.empty()) return 0;
    if (refuse_clash(a.out, {{"the input", a.input}, {"the map file", a.map}, {"the source skeleton file", a.source},
                             {"the --skeleton model", a.skeleton}}))
        return 2;
    if (!zkit::write_motion(a.out, r.motion, error)) return fail(error), 2;
    std::printf("%s -> %s: %u frames at %s per second, scale %.4g\n", a.input.c_str(), a.out.c_str(),
                r.motion.frame_count(), zkit::fps_text(r.motion.fps).c_str(), r.scale);
    return 0;
}

}  // namespace

void add_motion(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("motion", "make a motion file for the source skeleton from BVH motion capture or a "
                                             "model's animation clip (any model zrv import reads)");
    auto a = std::make_shared<MotionArgs>();
    cmd->add_option("INPUT", a->input, "BVH file, or a model zrv import reads")->required();
    cmd->add_option("-o,--output", a->out, "motion file to write (replaced whole, only on success)");
    cmd->add_option("--clip", a->clip,
                    "clip by name (any case) or index, or all: every clip at once (default the first, or all when "
                    "each clip moves one node; a BVH file holds one: 0)");
    cmd->add_option("--map", a->map,
                    "JSON joint map completing or overriding the automatic one, as for zrv import: "
                    "{\"joints\": {\"2\": \"LeftCollar\", \"3\": {\"node\": 7}}} (node = joint index in file order)");
    cmd->add_option("--source", a->source, "JSON source skeleton, as for zrv import (default: the sample one)");
    cmd->add_option("--fps", a->fps, "frames per second to write (default: a BVH's own, nearest input frame; 30 for clips)")
        ->check(CLI::Range(0.001, 1000.0));
    cmd->add_flag("--list", a->list, "print the clips and the joint map");
    cmd->add_option("--facing", a->facing,
                    "the file's axis the actor faces: a model's clip turned as zrv import --facing turns the model, a "
                    "capture turned about its up to face it forward (default auto)")
        ->check(CLI::IsMember({"auto", "+z", "-z", "+x", "-x", "+y", "-y"}));
    cmd->add_option("--up", a->up,
                    "the file's axis the actor stands along: a model's clip turned as zrv import --up turns the model, a "
                    "capture stood up from it (default auto: a capture lying more than 45 degrees off its hierarchy's "
                    "up is stood up)")
        ->check(CLI::IsMember({"auto", "+z", "-z", "+x", "-x", "+y", "-y"}));
    cmd->add_option("--skin", a->skin, "a model's clip: the character zrv import --skin chooses (default the largest)");
    cmd->add_option("--skeleton", a->skeleton,
                    "MODEL: play an IQM animation file that has poses but no joints on the joints of the model it was "
                    "made for (matched by pose count and parent order)");
    cmd->footer("exit status: 0 written (or listed), 2 failed (nothing is written)");
    cmd->callback([a, &exit_code] { exit_code = run_motion(*a); });
}

}  // namespace zrv_tool
