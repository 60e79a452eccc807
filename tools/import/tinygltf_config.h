// tinygltf as the importer and its tests use it: no image decoding or
// writing (a rig needs no textures), and the JSON library from Debian's
// nlohmann-json rather than the copy tinygltf would include. Exactly one
// source defines TINYGLTF_IMPLEMENTATION before including this header.
#ifndef ZORAVEL_TINYGLTF_CONFIG_H
#define ZORAVEL_TINYGLTF_CONFIG_H

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_INCLUDE_JSON
#define TINYGLTF_NO_INCLUDE_STB_IMAGE
#define TINYGLTF_NO_INCLUDE_STB_IMAGE_WRITE
#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#endif
