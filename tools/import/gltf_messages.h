// What the importer says about a file before and around tinygltf's loader:
// a look at the glTF's JSON before the loader reads anything (its version
// and the extensions it requires), and the loader's own messages put in the
// importer's words. Host-side only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zimport {

// Looks at a .gltf/.glb/.vrm file's bytes before anything else reads them:
// binary glTF framing, JSON that parses, asset.version 2.x (minVersion at
// most 2.0), and every entry of extensionsRequired, each either one the
// importer can honour by ignoring it (materials, textures, lights, VRM) or
// refused by name. Returns "" when the loader may read the file, else a
// one-line reason (without the file name).
std::string look_before_loading(const std::vector<uint8_t> &bytes);

// tinygltf's error text as one line in the importer's words.
std::string loader_message(const std::string &tinygltf_error);

// A JSON parse error (nlohmann's what()) without the library's tag:
// "parse error at line 2, column 1: ...".
std::string json_message(const std::string &what);

}  // namespace zimport
