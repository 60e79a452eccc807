// libFuzzer target: the importer's road for formats other than glTF. An
// input starting with "ZSC1" is a scene stream as the reader's child process
// sends it (the parent's defensive parser, then every stage); any other input
// is a model file read through assimp in the child process. Either ends in a
// valid rig blob or a one-line error; never a crash, a sanitizer report or a
// blob that fails validation.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gltf_import.h"
#include "scene_stream.h"
#include "stages.h"
#include "zoravel.h"

namespace {

void check(bool ok, const zimport::Result &r, const std::string &error) {
    if (ok && zrv_validate(r.blob.data(), (uint32_t)r.blob.size()) != 0) std::abort();
    if (!ok && (!r.blob.empty() || error.empty() || error.find('\n') != std::string::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (4u << 20)) return 0;
    const std::vector<uint8_t> bytes(data, data + size);
    zimport::Options o;
    // Test characters name no hands: a map by index lets the later stages run.
    o.map_json = R"({"joints": {"0": {"node": 1}, "5": {"node": 2}, "10": {"node": 3}}})";
    zimport::Result r;
    std::string error;
    if (size >= 4 && std::memcmp(data, "ZSC1", 4) == 0) {
        zimport::Scene scene;
        bool ok = zimport::guarded("fuzz", error, [&] { zimport::read_scene_stream(bytes, scene); });
        if (!ok && error.find('\n') != std::string::npos) std::abort();
        if (ok) check(zimport::import_scene(scene, "fuzz", o, r, error), r, error);
        return 0;
    }
    check(zimport::import_memory(bytes, "fuzz", o, r, error), r, error);
    return 0;
}
