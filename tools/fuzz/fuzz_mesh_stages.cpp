// libFuzzer target: the importer's mesh stages on arbitrary meshes, and the
// metadata reader on arbitrary bytes.
//
// Input: byte 0 the rig version (even 2, odd 3), bytes 1-2 a vertex limit,
// byte 3 a grid step; then per vertex 4 bytes (x, y, z on a coarse grid, so
// that welded corners, flat patches and degenerate triangles come up often,
// and a body region), after a 0xff 0xff marker 3 bytes per triangle corner.
// Checks: a packing lists every vertex in a part of its own region, at most
// 256 to a part, 18 parts in version 2 and 19..64 in version 3; a
// simplification keeps at most the limit, a subset of the vertices in order,
// triangles inside it, and lies at a finite distance from the original;
// failures are one line. The same bytes go to the metadata reader, which must
// not read past them (ASan).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parts.h"
#include "rig_metadata.h"
#include "simplify.h"
#include "zoravel.h"

namespace {

void one_line(const std::string &e) {
    if (e.empty() || e.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        std::vector<uint8_t> copy(data, data + size);  // exactly `size` bytes on the heap
        zkit::RigMetadata m;
        zkit::decode_metadata(copy.data(), copy.size(), m);
    }
    if (size < 4 || size > 60000) return 0;
    const uint32_t version = data[0] % 2 ? 3 : 2;
    const size_t limit = 1 + ((size_t)data[1] | (size_t)data[2] << 8) % ZRV_MAX_VERTICES_V3;
    const float step = 0.01f * (float)(1 + data[3] % 16);
    size_t at = 4;
    std::vector<float> pos;
    std::vector<uint8_t> region;
    while (at + 4 <= size && !(data[at] == 0xff && data[at + 1] == 0xff)) {
        for (int k = 0; k < 3; ++k) pos.push_back(step * (float)(int8_t)data[at + k]);
        region.push_back((uint8_t)(data[at + 3] % ZRV_SOURCE_JOINTS));
        at += 4;
    }
    at += 2;
    const size_t n = region.size();
    if (n == 0) return 0;
    std::vector<uint32_t> tris;
    for (; at + 9 <= size; at += 9)
        for (int c = 0; c < 3; ++c)
            tris.push_back((uint32_t)((data[at + 3 * c] | data[at + 3 * c + 1] << 8 | data[at + 3 * c + 2] << 16) % n));

    zimport::PartsInput in;
    in.positions = pos.data(), in.vertex_count = n, in.triangles = tris.data(), in.triangle_count = tris.size() / 3;
    in.region = region.data(), in.version = version;
    zimport::Packing p;
    std::string error;
    if (zimport::pack_parts(in, p, error)) {
        if (version == 2 ? p.parts.size() != ZRV_PARTS_V2 : p.parts.size() < ZRV_MIN_PARTS_V3 || p.parts.size() > ZRV_MAX_PARTS_V3)
            std::abort();
        if (p.region.size() != p.parts.size() || p.whole_triangles > in.triangle_count) std::abort();
        std::vector<char> listed(n, 0);
        for (size_t k = 0; k < p.parts.size(); ++k) {
            if (p.parts[k].size() > ZRV_MAX_PART_INDICES || (k < ZRV_PARTS_V2 && p.region[k] != k)) std::abort();
            for (uint32_t v : p.parts[k]) {
                if (v >= n || region[v] != p.region[k]) std::abort();
                listed[v] = 1;
            }
        }
        for (char l : listed)
            if (!l) std::abort();
    } else {
        one_line(error);
    }

    zimport::MeshInput mesh;
    mesh.positions = pos.data(), mesh.vertex_count = n, mesh.triangles = tris.data(), mesh.triangle_count = tris.size() / 3;
    mesh.region = region.data();
    zimport::Simplified s;
    error.clear();
    if (zimport::simplify_to_fit(mesh, limit, s, error)) {
        if (s.kept.size() > limit || s.triangles.size() % 3) std::abort();
        for (size_t i = 0; i < s.kept.size(); ++i)
            if (s.kept[i] >= n || (i && s.kept[i] <= s.kept[i - 1])) std::abort();
        for (uint32_t v : s.triangles)
            if (v >= s.kept.size()) std::abort();
        if (!(s.error >= 0) || !std::isfinite(s.error)) std::abort();
        std::vector<float> kept_pos;
        for (uint32_t v : s.kept) kept_pos.insert(kept_pos.end(), &pos[3 * (size_t)v], &pos[3 * (size_t)v] + 3);
        zimport::MeshInput out;
        out.positions = kept_pos.data(), out.vertex_count = s.kept.size(), out.triangles = s.triangles.data();
        out.triangle_count = s.triangles.size() / 3;
        if (out.triangle_count && mesh.triangle_count &&
            (!std::isfinite(zimport::surface_distance(out, mesh)) || !std::isfinite(zimport::surface_distance(mesh, out))))
            std::abort();
    } else {
        one_line(error);
    }
    return 0;
}
