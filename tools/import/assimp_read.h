// The reader for FBX, COLLADA, DirectX, B3D, MS3D, SMD, IQM, MD5 and the
// other formats assimp takes. assimp is large C++ parsing hostile input, so
// it runs in a child process with memory and CPU-time limits and hands the
// scene back as a scene stream (scene_stream.h): a crash or a hang inside it
// is one error line. Linux builds with assimp only (assimp_available()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_format.h"
#include "scene.h"

namespace zimport {

// The child's work, in this process: assimp on `bytes` (no other file is
// opened), the scene stream of what it read, or an error stream.
std::vector<uint8_t> assimp_scene_stream(const std::vector<uint8_t> &bytes, const ModelFormat &format);

// Runs assimp_scene_stream in a child process and reads its stream back.
// False with `error` = "<name>: <one line>".
bool read_assimp(const std::vector<uint8_t> &bytes, const ModelFormat &format, const std::string &name, Scene &scene,
                 std::string &error);

}  // namespace zimport
