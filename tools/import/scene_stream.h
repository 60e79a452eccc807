// The scene as a flat byte stream: how the reader in the child process hands
// its scene to the importer. Little-endian; every count is checked against
// the bytes left and the importer's limits before anything is allocated, and
// every link (parent, mesh, skin, joint, triangle corner) against what it
// names, so a stream from a misbehaving child is one error, never a crash.
//
//   "ZSC1"  u32 status (0 scene follows, 1 error text follows)
//   error:  str message
//   scene:  u32 nodes   { str name, i32 parent (< own index), 16 f64 local (row-major),
//                         i32 mesh, i32 skin }
//           u32 skins   { u32 joints { i32 node, 16 f64 inverse bind } }
//           u32 meshes  { str name, u32 primitives { str name, str skip, u8 has_normal,
//                         u32 count, 3*count f64 position, [3*count f64 normal],
//                         u32 influences, count*influences { u32 joint, f64 weight },
//                         u32 triangles, 3*triangles u32 } }
//           u32 notes   { str }
//           str clip error, f64 metres per unit (0: not declared), str where the unit comes from
//           u32 clips   { ... }
//   "END1"
//   str = u32 length (at most 4096) and the bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scene.h"

namespace zimport {

std::vector<uint8_t> write_scene_stream(const Scene &scene);
std::vector<uint8_t> write_error_stream(const std::string &message);
// Fills `scene` (nodes in parent-first order, world transforms computed) or
// fails with a one-line reason; an error stream fails with its message.
void read_scene_stream(const std::vector<uint8_t> &bytes, Scene &scene);

}  // namespace zimport
