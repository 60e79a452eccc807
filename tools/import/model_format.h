// What a file is, told from its first bytes (never from its name): which of
// the importer's readers takes it, or what it looks like instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zimport {

enum class Reader { gltf, assimp, iqm, none };

struct ModelFormat {
    Reader reader = Reader::none;
    std::string name;  // "FBX", "COLLADA"...; for Reader::none what the bytes look like ("PNG", "text")
    std::string hint;  // for assimp: the file extension that selects its importer
};

ModelFormat detect_format(const std::vector<uint8_t> &bytes);

// True when this build reads the formats of Reader::assimp.
bool assimp_available();

}  // namespace zimport
