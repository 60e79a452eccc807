// The importer behind `zrv import`: reads a character from a glTF 2.0 / VRM
// file (or, where assimp is built in, FBX, COLLADA, DirectX .x, B3D, MS3D,
// SMD, IQM, MD5 and others; the format is told from the bytes) and builds a
// rig blob that validates. Host-side only. The stages are in stages.h.
//
// Bones are the skins' joint nodes in scene order (a parent before its
// children), written as rigid frames of the chosen rest pose; every scale,
// mirror and unit change goes into the vertex positions. Source joints drive
// bones through a joint map (VRM humanoid map, common humanoid names, or a
// map file). The importer checks every accessor, buffer view, index, joint
// and node link of the file before using it and fails with a one-line reason
// instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zimport {

struct Options {
    std::string map_json;       // contents of the --map file ("" for none)
    std::string source_json;    // contents of the --source file ("" for the sample source skeleton)
    std::string map_name, source_name;  // those files' names, to name them in their own errors ("" for none)
    bool rest_bind = false;     // rest pose from the inverse bind matrices instead of the node pose
    uint32_t version = 3;       // rig blob version, 2 or 3
    double unit_scale = 0;      // metres per model unit; 0 = automatic
    double height = 0;          // metres the character is tall (the scale that makes it so); 0 = automatic
    uint32_t max_vertices = 0;  // at most this many vertices (0: the version's limit), simplifying to fit
    bool simplify = true;       // false: more vertices than the limit is an error
    std::string facing = "auto";  // the file's axis the model faces (+z, -z, +x, -x, +y, -y), or auto: from its joints' sides
    std::string up = "auto";      // the file's axis that is up (+y, -y, +x, -x, +z, -z), or auto: from its spine or legs
    std::string skin;             // the character to import (index or name) when the file holds several; "" the largest
};

struct Result {
    std::vector<uint8_t> blob;           // the rig blob, validated
    std::vector<std::string> report;     // what was done, one line each
    std::vector<std::string> warnings;   // one line each
    std::vector<std::string> external_files;  // the files read beside the model (external buffers)
    double height = 0;                   // of the rest mesh, in rig units
    double turn[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // the turn from the file's axes to the rig's
    uint32_t bones = 0, vertices = 0, triangles = 0;
};

// Reads a file through zkit::read_file (external buffers resolved next to it,
// only by relative paths without "..") and imports it. On failure returns
// false with `error` one line, starting with the file name.
bool import_file(const std::string &path, const Options &options, Result &result, std::string &error);

// The same from bytes in memory; external buffers are refused. `name` labels
// messages. Used by the fuzz target.
bool import_memory(const std::vector<uint8_t> &bytes, const std::string &name, const Options &options,
                   Result &result, std::string &error);


// One entry of a --map file: source joint and the index of the named joint
// among the names it was read against (-1: the map unmaps the joint).
struct JointMapEntry {
    int joint = -1;
    int index = -1;
};

// Reads a --map file ({"joints": {"<source joint>": <name or {"node": index}
// or null>}}) against a list of joint names. On failure false with `error`
// one line (starting "map file:").
bool read_joint_map(const std::string &map_json, const std::vector<std::string> &names,
                    std::vector<JointMapEntry> &entries, std::string &error);

// A source skeleton as --source describes it: rest positions, rest rotations
// (row-major 3x3) and the floor's height.
struct SourceSkeleton {
    double pos[18][3];
    double rot[18][9];
    double ground;
};
// Reads a --source file's text ("" for the sample source skeleton); false
// with `error` one line when it is unusable.
bool read_source_skeleton(const std::string &json_text, SourceSkeleton &out, std::string &error);

// The sample source skeleton as the JSON that --source takes.
std::string sample_source_json();

}  // namespace zimport
