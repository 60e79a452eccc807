// The rig stage's last steps on the welded mesh: fit the vertex limit
// (simplify.h), group the vertices into parts (parts.h) and write the
// metadata block (kit/rig_metadata.h) into the extra section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rig_writer.h"

namespace zimport {

struct FitOptions {
    uint32_t version = 3;        // rig blob version
    uint32_t max_vertices = 0;   // 0: the version's limit only
    bool simplify = true;        // false: over the limit is an error
    double height = 1;           // of the rest mesh, for the error in reports
};

// The welded mesh, changed in place when it is simplified. `region` (per
// vertex: the source joint whose bone moves it) and `vertex_mesh` (per
// vertex: the mesh it came from, for messages) follow the vertices.
struct FitMesh {
    std::vector<zkit::Vertex> &vertices;
    std::vector<zkit::Weight> &weights;
    std::vector<zkit::Triangle> &triangles;
    std::vector<uint8_t> &region;
    std::vector<std::string> &vertex_mesh;
};

// Fills `parts` and `extra` (the metadata block, with `bone_names`). Returns
// false with a one-line reason in `error`; `notes` gets report lines,
// `warnings` a line when simplifying moved the surface by more than 1 % of
// the height.
bool fit_mesh(FitMesh mesh, const std::vector<std::string> &bone_names, const FitOptions &opt,
              std::vector<std::vector<uint32_t>> &parts, std::vector<uint8_t> &extra, std::vector<std::string> &notes,
              std::vector<std::string> &warnings, std::string &error);

}  // namespace zimport
