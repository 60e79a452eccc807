// zrv motion: a motion file (kit/motion_file.h) for the 18-joint source
// skeleton from BVH motion capture or a model's animation clip, retargeted as
// tools/import/motion_import.h describes.
#include <cctype>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "bvh.h"
#include "motion_file.h"
#include "motion_import.h"
#include "motion_judge.h"
#include "rig_view.h"
#include "sample_character.h"
#include "zrv.h"

namespace zrv_tool {
namespace {

// The options of zrv motion as CLI11 fills them. facing and up start as "auto", and fps stays 0
// when --fps is not given; when it is given, CLI11 range-checks it to 0.001..1000. An empty string
// means the option was left out.
struct MotionArgs {
    std::string input, out, map, source, clip, facing = "auto", up = "auto", skin, skeleton, rig;
    double fps = 0;
    bool list = false, report = false;
};

// Compares case-insensitively on s's side only: each character of s is lowered and compared with
// tail as given, so tail must be written in lower case. For example "WALK.BVH" ends with ".bvh",
// but no s ends with ".BVH". An empty tail always matches.
bool ends_with(const std::string &s, const std::string &tail) {
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower((unsigned char)s[s.size() - tail.size() + i]) != tail[i]) return false;
    return true;
}

// --report: how the capture plays on the rig, measured by the tests' judge
// (tools/judge/motion_judge.h). The capture side is the judge's own BVH
// reader and forward kinematics, turned into the source's axes (the
// conversion's basis); segment ends and feet are the joints the conversion
// mapped onto the source joints, and on the rig the bones those joints drive.
// The motion plays every frame as it is today, without a leg solve.
constexpr int kPointJoint[judge::kPoints] = {zkit::kPelvis,    zkit::kChest,     zkit::kHead,      zkit::kLeftUpperArm,
                                             zkit::kRightUpperArm, zkit::kLeftForearm, zkit::kRightForearm, zkit::kLeftHand,
                                             zkit::kRightHand,  zkit::kLeftThigh, zkit::kRightThigh, zkit::kLeftShin,
                                             zkit::kRightShin,  zkit::kLeftFoot,  zkit::kRightFoot};

// Reads the BVH a second time with the judge's own reader, poses the rig on the frames that
// capture_feet picks, and prints segment and foot figures. It returns 0, or 2 after fail() on any
// unreadable input or refusal.
int report(const MotionArgs &a, const zimport::MotionResult &r) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!zkit::read_file(a.input, zimport::kMaxBvhBytes, bytes, error)) return fail(error), 2;
    const std::string text(bytes.begin(), bytes.end());
    judge::Capture c;
    if (!judge::read_capture(text, c, error)) return fail(a.input + ": the judge's reader: " + error), 2;
    // The capture and r.motion are both indexed by the same frame numbers (cf.frames), so their
    // counts must agree.
    if (r.motion.frame_count() != c.frames) return fail(a.input + ": the motion's frames are not the capture's"), 2;
    std::vector<uint8_t> blob;
    if (!load_blob(a.rig, blob)) return 2;
    const zview::RigView view = zview::read_rig(blob.data());
    // r.basis is read row-major into axes: basis[3*i+j] goes to m[i][j].
    judge::Xf axes;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) axes.m[i][j] = r.basis[3 * i + j];
    // These are capture joint indices from the conversion's mapping, where -1 means unmapped. Both
    // bounds are checked because the judge's reader builds its own joint list.
    const int foot[2] = {r.joint_of_source[zkit::kLeftFoot], r.joint_of_source[zkit::kRightFoot]};
    if (foot[0] < 0 || foot[1] < 0 || foot[0] >= (int)c.joints.size() || foot[1] >= (int)c.joints.size())
        return fail(a.input + ": --report needs both feet mapped (see --list)"), 2;
    const judge::CaptureFeet cf = judge::capture_feet(c, foot, axes);
    // These pointers point into r.motion's frames, one for each frame in cf.frames, in the same
    // order as k in the loop below.
    std::vector<const float *> poses;
    for (uint32_t f : cf.frames) poses.push_back(r.motion.frame(f));

    // Segments: capture joints and rig bones per point. A point whose joint
    // drives no bone is the far end of the skin of the bone its nearest
    // source ancestor drives (a limb of one bone ends where its skin does),
    // unless an earlier point ends there; a segment is not judged from such
    // a point (the next bone may start anywhere along that skin).
    judge::Track truth, played;
    judge::Limits limits;
    int bone[judge::kPoints];
    bool tip[judge::kPoints] = {};
    judge::V3 local[judge::kPoints];
    // For each judged point: the capture has it when its source joint is mapped to a capture
    // joint. The rig has it when the joint drives a bone. Otherwise the search moves up
    // kSourceParent to the nearest ancestor that drives a bone, and the break stops it there. That
    // bone's skin tip becomes the point, unless an earlier point already claimed that tip or
    // bone_tip fails; in that case the point stays unplayed.
    for (int p = 0; p < judge::kPoints; ++p) {
        const int j = r.joint_of_source[kPointJoint[p]];
        truth.has[(size_t)p] = j >= 0 && j < (int)c.joints.size();
        bone[p] = zview::bone_of_joint(view, kPointJoint[p]);
        for (int up = zkit::kSourceParent[kPointJoint[p]]; bone[p] < 0 && up >= 0; up = zkit::kSourceParent[up]) {
            const int b = zview::bone_of_joint(view, up);
            if (b < 0) continue;
            bool taken = false;
            for (int q = 0; q < p; ++q) taken |= tip[q] && bone[q] == b;
            if (!taken && judge::bone_tip(blob, b, local[p])) bone[p] = b, tip[p] = true;
            break;
        }
        played.has[(size_t)p] = bone[p] >= 0;
    }
    // Any segment that starts at a tip point is left out of the judging.
    for (int s = 0; s < judge::kSegments; ++s) limits.skip[s] = tip[judge::kSegment[s].from];
    std::vector<float> bones(12 * (size_t)view.bone_count);
    for (size_t k = 0; k < cf.frames.size(); ++k) {
        const std::vector<judge::Xf> w = judge::capture_pose(c, cf.frames[k]);
        // The pose is taken with flags 0, with no bind pose and no leg solve.
        if (zrv_pose(blob.data(), (uint32_t)blob.size(), poses[k], 0, bones.data(), (uint32_t)bones.size()) != 0)
            return fail("zrv_pose refused frame " + std::to_string(cf.frames[k])), 2;
        judge::Points tp{}, pp{};
        for (int p = 0; p < judge::kPoints; ++p) {
            // A capture point is the origin of its joint's world transform, turned into the
            // source's axes.
            if (truth.has[(size_t)p]) tp[(size_t)p] = judge::apply(axes, judge::origin_of(w[(size_t)r.joint_of_source[kPointJoint[p]]]));
            if (!played.has[(size_t)p]) continue;
            judge::Xf m;
            for (int i = 0; i < 12; ++i) m.m[i / 4][i % 4] = bones[12 * (size_t)bone[p] + (size_t)i];
            // A tip point is the bone's local tip carried through the bone matrix; any other point
            // is the origin of its bone.
            pp[(size_t)p] = tip[p] ? judge::apply(m, local[p]) : judge::origin_of(m);
        }
        truth.frames.push_back(tp), played.frames.push_back(pp);
    }
    const judge::Verdict v = judge::judge_motion(truth, played, limits);

    // Feet: the bones the source's feet drive, else the shins', else the thighs'.
    int rig_foot[2];
    // For each side, s 0 being left and s 1 right, the first joint in foot, shin, thigh that
    // drives a bone wins. rig_foot stays -1 when none of the three does.
    for (int s = 0; s < 2; ++s) {
        const int chain[3] = {s ? zkit::kRightFoot : zkit::kLeftFoot, s ? zkit::kRightShin : zkit::kLeftShin,
                              s ? zkit::kRightThigh : zkit::kLeftThigh};
        rig_foot[s] = -1;
        for (int j : chain)
            if (rig_foot[s] < 0) rig_foot[s] = zview::bone_of_joint(view, j);
    }
    judge::RigFeet rf;
    std::vector<judge::FootPoints> feet;
    // rig_foot_points runs only if rig_feet returned no error. Either error ends the report with
    // status 2.
    error = judge::rig_feet(blob, rig_foot, rf);
    if (error.empty()) error = judge::rig_foot_points(blob, rf, poses, feet);
    if (!error.empty()) return fail(a.rig + ": " + error), 2;
    const judge::FootFigures f = judge::foot_figures(feet, cf.planted, cf.dt, rf.height, rf.floor);

    std::printf("report: %s playing %s, %zu frames judged %.4f s apart\n", a.rig.c_str(), a.input.c_str(), cf.frames.size(), cf.dt);
    std::printf("segment directions against the capture's own, degrees after one best-fit turn (%.1f degrees):\n", v.turn);
    for (int s = 0; s < judge::kSegments; ++s) {
        if (v.judged[s])
            std::printf("  %-8s median %6.2f  p95 %6.2f%s\n", judge::kSegment[s].name, v.median[s], v.p95[s],
                        tip[judge::kSegment[s].to] ? "  (to the far end of its bone's skin)" : "");
        else
            std::printf("  %-8s not judged (%s)\n", judge::kSegment[s].name,
                        limits.skip[s] ? "it would start where a bone's skin ends" : "the capture or the rig lacks one of its ends");
    }
    // kPlantedHeight is a fraction, and it is printed as a percentage.
    std::printf("feet in the capture's planted frames (within %g %% of its height above the foot's lowest point, slower than %g "
                "heights/s): %zu frames, %zu contacts; lengths in %% of the rig's height %.4g\n",
                100 * judge::kPlantedHeight, judge::kPlantedSpeed, f.frames, f.contacts, rf.height);
    std::printf("  slide: %.3f of them faster than %g heights/s (the capture's own: %.3f)\n", f.slide, judge::kSlideSpeed, cf.own.slide);
    std::printf("  ground: the foot's lowest vertex above the rest floor, median %.2f %%, 5th percentile %.2f %%\n", 100 * f.ground_median,
                100 * f.ground_p5);
    std::printf("  drift within a contact: median %.2f %%, max %.2f %% (the capture's own: %.2f %%, %.2f %%)\n", 100 * f.drift_median,
                100 * f.drift_max, 100 * cf.own.drift_median, 100 * cf.own.drift_max);
    std::printf("  as played today: no leg solve\n");
    return 0;
}

// The checks run in a fixed order before any input is read: something to do, --report and --rig
// given together, a BVH for --report, no --fps with --report, a usable output, then the input's
// kind. The motion file is written only after every step, including the report, has succeeded.
// Returns 0 or 2.
int run_motion(const MotionArgs &a) {
    // A file counts as BVH either by its extension in any case or by what zkit::file_kind finds in
    // it.
    const bool bvh_input = ends_with(a.input, ".bvh") || zkit::file_kind(a.input) == zkit::FileKind::bvh;
    if (a.out.empty() && !a.list && !a.report) {
        fail("motion: give -o MOTION.zrvm, --list or --report");
        return 2;
    }
    // This is true exactly when one of --report and --rig is given without the other. --report
    // alone gets the first message, and --rig alone gets the second.
    if (a.report != !a.rig.empty()) {
        fail(a.report ? "motion: --report needs --rig RIG.zrv" : "motion: --rig is the rig --report judges on; give --report");
        return 2;
    }
    if (a.report && !bvh_input) {
        fail("motion: --report judges BVH motion capture against its own forward kinematics; " + a.input + " is no BVH file");
        return 2;
    }
    if (a.report && a.fps > 0) {
        fail("motion: --report judges the capture's own frames; leave out --fps");
        return 2;
    }
    // The output path is checked before any reading, so a bad path fails before the work of
    // importing.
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
    // --skeleton and --skin apply only to model input, so both are refused for a BVH file.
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
        // The duration spans frame starts, (frames - 1) * frame_time. For example, 121 frames at
        // 1/30 s give 4.00 s.
        if (a.list)
            std::printf("clip 0: %u frames at %s per second (%.2f s), %zu joints\n", bvh.frames,
                        zkit::fps_text(1.0 / bvh.frame_time).c_str(), (bvh.frames - 1) * bvh.frame_time, bvh.joints.size());
        // This warning is printed with or without --list.
        if (bvh.ignored_values > 0)
            std::printf("warning: %s: %llu values after the %u frames the file announces were ignored\n", a.input.c_str(),
                        (unsigned long long)bvh.ignored_values, bvh.frames);
        if (!zimport::bvh_motion(bvh, o, r, error)) return fail(a.input + ": " + error), 2;
    } else {
        zimport::Scene scene;
        // With --skeleton, the input is read as an animation scene whose poses play on the joints
        // of the --skeleton model. Without it, the input is read as a model.
        if (!(a.skeleton.empty() ? zimport::read_model_scene(a.input, scene, error)
                                 : zimport::read_animation_scene(a.input, a.skeleton, scene, error)))
            return fail(error), 2;
        if (a.list)
            for (size_t c = 0; c < scene.clips.size(); ++c)
                std::printf("clip %zu '%s': %.3f s, %zu channels\n", c, scene.clips[c].name.c_str(),
                            scene.clips[c].end - scene.clips[c].start, scene.clips[c].channels.size());
        if (!zimport::model_motion(scene, a.clip, o, r, error)) return fail(a.input + ": " + error), 2;
    }
    // --list prints the conversion's joint-map report. Otherwise the chosen character's line is
    // printed, if there is one.
    if (a.list)
        for (const std::string &l : r.report) std::printf("  %s\n", l.c_str());
    else if (!r.character.empty())
        std::printf("%s\n", r.character.c_str());
    // The report runs before anything is written, so a failed report leaves no motion file.
    if (a.report && report(a, r) != 0) return 2;
    if (a.out.empty()) return 0;
    // This refuses an output path that names any of the files this run reads.
    if (refuse_clash(a.out, {{"the input", a.input}, {"the map file", a.map}, {"the source skeleton file", a.source},
                             {"the --skeleton model", a.skeleton}}))
        return 2;
    if (!zkit::write_motion(a.out, r.motion, error)) return fail(error), 2;
    std::printf("%s -> %s: %u frames at %s per second, scale %.4g\n", a.input.c_str(), a.out.c_str(),
                r.motion.frame_count(), zkit::fps_text(r.motion.fps).c_str(), r.scale);
    return 0;
}

}  // namespace

// The parsed arguments live in a shared_ptr held by the callback, so they outlive this function.
// After parsing, CLI11 runs the callback, which stores run_motion's status in exit_code.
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
    cmd->add_flag("--report", a->report,
                  "with --rig: print how a BVH capture plays on that rig, as the tests judge it: each limb segment's direction "
                  "against the capture's own forward kinematics (median, 95th percentile), and in the frames where the capture "
                  "plants a foot the rig's foot slide (against the capture's), ground error (median, 5th percentile) and drift");
    cmd->add_option("--rig", a->rig, "RIG.zrv: the rig --report judges the motion on");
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
    // exit_code is captured by reference, so it must outlive app.parse. main's local variable
    // does.
    cmd->callback([a, &exit_code] { exit_code = run_motion(*a); });
}

}  // namespace zrv_tool
