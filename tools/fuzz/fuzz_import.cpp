// libFuzzer target: the glTF importer on arbitrary bytes (a .gltf text or a
// .glb container). Any input must end in a valid rig blob or a one-line
// error; never a crash, a sanitizer report or a blob that fails validation.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gltf_import.h"
#include "zoravel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<uint8_t> bytes(data, data + size);
    zimport::Options o;
    // The seeds' joint names do not cover every case: a map lets deeper code run.
    o.map_json = R"({"joints": {"0": {"node": 1}, "5": {"node": 2}, "10": {"node": 2}}})";
    for (int pass = 0; pass < 2; ++pass) {
        zimport::Result r;
        std::string error;
        const bool ok = zimport::import_memory(bytes, "fuzz", o, r, error);
        if (ok && zrv_validate(r.blob.data(), (uint32_t)r.blob.size()) != 0) std::abort();
        if (!ok && (!r.blob.empty() || error.empty() || error.find('\n') != std::string::npos)) std::abort();
        o.map_json.clear();
    }
    return 0;
}
