// libFuzzer target: the importer's in-process readers on arbitrary bytes (a
// .gltf text, a .glb container or an IQM file). Any input must end in a
// valid rig blob or a one-line error; never a crash, a sanitizer report or a
// blob that fails validation. An IQM file's animations also go to motion
// making: a motion or a one-line error.
// The same bytes go to the BVH reader (and a motion made from what it
// reads) and to the motion file reader: a motion or a one-line error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bvh.h"
#include "gltf_import.h"
#include "model_format.h"
#include "motion_file.h"
#include "motion_import.h"
#include "stages.h"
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
    std::string error;
    if (zimport::detect_format(bytes).reader == zimport::Reader::iqm) {
        zimport::Scene scene;
        if (!zimport::read_scene(bytes, "fuzz.iqm", "", scene, error)) {
            if (error.empty() || error.find('\n') != std::string::npos) std::abort();
        } else if (!scene.clips.empty() || !scene.clip_error.empty()) {
            zimport::MotionResult m;
            zimport::MotionOptions mo;
            mo.fps = 10;
            const bool ok = zimport::model_motion(scene, "", mo, m, error);
            if (ok && !zkit::check_motion(m.motion).empty()) std::abort();
            if (!ok && (error.empty() || error.find('\n') != std::string::npos)) std::abort();
        }
    }
    zimport::Bvh bvh;
    if (zimport::parse_bvh(std::string(bytes.begin(), bytes.end()), "fuzz.bvh", bvh, error)) {
        zimport::MotionResult m;
        zimport::MotionOptions mo;
        mo.fps = 10;  // few frames: the reader is what is fuzzed
        const bool ok = zimport::bvh_motion(bvh, mo, m, error);
        if (ok && !zkit::check_motion(m.motion).empty()) std::abort();
        if (!ok && error.find('\n') != std::string::npos) std::abort();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        std::abort();
    }
    zkit::Motion motion;
    if (!zkit::parse_motion(bytes.data(), bytes.size(), motion, error) && (!motion.poses.empty() || error.find('\n') != std::string::npos))
        std::abort();
    return 0;
}
