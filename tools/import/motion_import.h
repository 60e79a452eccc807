// Motions for the 18-joint source skeleton from other skeletons' animation:
// `zrv motion`. Host-side only.
//
// The road from an animation to source poses, as done here:
//  1. Joints are mapped to the source joints by the importer's automatic map
//     (match_joint_names) or a --map file (read_joint_map).
//  2. The input's body axes at rest give a change of basis C onto the source's
//     (x to the body's left, y up, z forward): up = the input's coordinate axis
//     nearest to neck (or head, or chest) - pelvis; left = left thigh - right
//     thigh (or the upper arms) made square to up; forward = left x up.
//  3. Per frame, each mapped joint's world rotation relative to the input's
//     rest, W, is re-expressed in source axes, C W C^T. Limbs whose rest
//     direction differs from the source's (a T-pose input on an arms-down
//     source) get the rest alignment A, the shortest turn from the source
//     limb's rest direction onto the input's (as --align-rest does for
//     characters; hands, feet and the head take their parent's A):
//     M = C W C^T A. Where joints between a mapped joint and
//     its mapped child also turn, M is completed by the shortest turn that
//     brings the source segment onto the input's actual segment, so every
//     mapped segment points exactly where the input's does (in source axes).
//     The joint's rotation in the source pose is M times the source joint's
//     rest rotation. An input standing at its rest gives the source skeleton
//     at rest wherever the rest directions agree.
//  4. Unmapped joints turn with their parent joint.
//  5. Joint 0 stands at s x (C times the input hips' position), s = the
//     source's hip height over the input's (hips above the rest pose's lowest
//     joint or end site), lifted by the source's floor height: the capture's
//     floor is the plane through its origin, as motion capture records it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bvh.h"
#include "gltf_import.h"
#include "scene.h"
#include "motion_file.h"

namespace zimport {

struct MotionOptions {
    std::string map_json;     // contents of the --map file ("" for none)
    std::string source_json;  // contents of the --source file ("" for the sample source skeleton)
    double fps = 0;           // output frame rate; 0 = the input's own
    // A model's clip: the turn and character as zrv import's --facing, --up and --skin.
    std::string facing = "auto", up = "auto", skin;
};

struct MotionResult {
    zkit::Motion motion;
    std::vector<std::string> report;  // joint map, axes, scale: one line each
    std::string character;            // which character played, when the file holds several ("" else)
    int joint_of_source[18];          // input joint per source joint, -1 unmapped
    double basis[9];                  // C, row-major: input axes -> source axes
    double scale = 0;                 // s
    double offset[3] = {0, 0, 0};     // joint 0 = s C p + offset
    std::vector<uint32_t> input_frame;  // the input frame behind every output frame
};

// A motion from BVH motion capture. On failure false with `error` one line.
bool bvh_motion(const Bvh &bvh, const MotionOptions &options, MotionResult &result, std::string &error);

// A motion from an animation clip of a model the importer reads (`clip`: a
// name or an index, "" for the first). The joints are mapped as the importer
// maps them (the file's humanoid map, names, the --map file); the hip height
// is the hips above the rest mesh's bottom, and joint 0 follows the hips from
// the source's rest, as an imported rig's root follows joint 0. The model's
// axes are kept (C is the identity), as the importer keeps them for its rig. Frames at
// options.fps (default 30) from the clip's first key to its last.
// Reads a model file (any format the importer reads) into a scene with its
// clips, as the importer reads it.
bool read_model_scene(const std::string &path, Scene &scene, std::string &error);
// An IQM animation file without joints (`path`) on the joints of the model it
// was made for (`model_path`, any file the importer reads): the model's scene
// with the file's animations as its clips (read_iqm_animations).
bool read_animation_scene(const std::string &path, const std::string &model_path, Scene &scene, std::string &error);

bool model_motion(const Scene &scene, const std::string &clip, const MotionOptions &options, MotionResult &result,
                  std::string &error);

}  // namespace zimport
