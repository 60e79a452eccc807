// zoravel_demo: a host program that loads the Zoravel library at run time and
// drives a character with it, frame by frame, the way a game or a tool would:
//
//   per frame   zrv_evaluate      pose the bones and skin the mesh
//               zrv_to_part       every part's vertices into that part's frame
//               zrv_web_target    move the web line's anchor towards the hand
//               zrv_web_segment   cut the web line into equal pieces
//
// and writes a contact sheet of several frames, the mesh of the last frame as
// OBJ and a one-line summary per frame.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library.h"
#include "output.h"
#include "render.h"
#include "rig_view.h"
#include "file_io.h"
#include "sample_character.h"
#include "shading.h"
#include "sheet_layout.h"
#include "status_names.h"

namespace fs = std::filesystem;

namespace {

constexpr double kFrameRate = 60.0;
constexpr int kDefaultFrames = 96;
constexpr int kMaxFrames = 100000;
constexpr uint32_t kWebPieces = 12;
constexpr int32_t kWebSelector = 5;  // the web hangs from the right hand (source joint 5)
constexpr float kFixedOne = 4096.0f; // fixed units per world unit of the web functions

const char kUsage[] =
    "usage: zoravel_demo [options]\n"
    "\n"
    "Loads the Zoravel library, drives a built-in sample character (a walk\n"
    "with an arm reaching for a web line) and writes:\n"
    "  contact_sheet.%s  several frames, shaded, parts in colours, web line\n"
    "  character.obj      the skinned mesh of the last frame\n"
    "  summary.txt        one line per frame: statuses, zrv_evaluate time, bounds\n"
    "\n"
    "options:\n"
    "  --frames N         frames to run at 60 per second (default %d)\n"
    "  --out DIR          output folder, created if missing (default out/demo)\n"
    "  --rig-version V    built-in character as a version 2 or 3 rig (default 3)\n"
    "  --rig FILE         drive this rig blob instead; it is validated first\n"
    "  --write-rig FILE   also write the rig blob in use to FILE\n"
    "  --write-motion FILE  also write the sample walk for this rig's source skeleton\n"
    "                     as a motion file (what zrv render and the browser viewer play)\n"
    "  --library FILE     load this library (default: the one beside the program)\n"
    "  --version, -V      the program's version and the library's interface revision\n"
    "  --help             this text\n"
    "\n"
    "exit status: 0 when every call returned 0, 1 when the library returned a\n"
    "non-zero status, 2 for a bad option or a file that cannot be read or written.\n";

struct Options {
    int frames = kDefaultFrames;
    std::string out = "out/demo";
    uint32_t rig_version = 3;
    std::string rig_file, write_rig, write_motion, library;
    bool help = false, version = false;
};

bool parse_int(const std::string &s, long lo, long hi, long &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Parses the command line; on a mistake returns false with a message.
bool parse_options(int argc, char **argv, Options &o, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--version" || arg == "-V") {
            o.version = true;
            continue;
        }
        const bool takes_value = arg == "--frames" || arg == "--out" || arg == "--rig-version" || arg == "--rig" ||
                                 arg == "--write-rig" || arg == "--write-motion" || arg == "--library";
        if (!takes_value) {
            error = "unknown option '" + std::string(argv[i]) + "'";
            return false;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        long n = 0;
        if (arg == "--frames") {
            if (!parse_int(value, 1, kMaxFrames, n)) {
                error = "--frames takes a whole number from 1 to " + std::to_string(kMaxFrames) + ", not '" +
                        value + "'";
                return false;
            }
            o.frames = (int)n;
        } else if (arg == "--rig-version") {
            if (!parse_int(value, 2, 3, n)) {
                error = "--rig-version takes 2 or 3, not '" + value + "'";
                return false;
            }
            o.rig_version = (uint32_t)n;
        } else if (value.empty()) {
            error = arg + " needs a non-empty value";
            return false;
        } else if (arg == "--out") {
            o.out = value;
        } else if (arg == "--rig") {
            o.rig_file = value;
        } else if (arg == "--write-rig") {
            o.write_rig = value;
        } else if (arg == "--write-motion") {
            o.write_motion = value;
        } else {
            o.library = value;
        }
    }
    return true;
}

// Prints to stdout and copies the line into the summary file.
struct Report {
    FILE *file = nullptr;
    void line(const char *fmt, ...) {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        std::fputs(buf, stdout);
        std::fputc('\n', stdout);
        if (file) std::fprintf(file, "%s\n", buf);
    }
};

void print_status(const char *what, int32_t status) {
    std::fprintf(stderr, "zoravel_demo: %s returned %d %s: %s\n", what, status, zrv_status_name(status),
                 zrv_status_meaning(status));
}

// The part's world transform handed to zrv_to_part: the matrix of the bone
// driven by the part's body region (its part map entry, or for an extra part
// of an imported rig the region the metadata block names), or the identity
// when no bone is.
void part_matrix(const zview::RigView &rig, const std::vector<float> &bones, size_t part, float m[12]) {
    static const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    int b = zview::bone_of_joint(rig, (int32_t)rig.part_region[part]);
    std::memcpy(m, b >= 0 ? &bones[12 * (size_t)b] : identity, sizeof identity);
}

// The demo's outputs may not be any file it reads, and the files named by
// --write-rig and --write-motion need their folder (--out is created);
// checked before any output is written.
bool outputs_usable(const Options &opt, const std::string &lib_path, const std::vector<std::string> &outputs) {
    const std::vector<zkit::Input> inputs = {{"the rig blob", opt.rig_file}, {"the library", lib_path}};
    for (const std::string &path : outputs) {
        if (path.empty()) continue;
        std::string why = zkit::refuse_overwriting_input(path, inputs);
        if (why.empty() && (&path == &outputs[0] || &path == &outputs[1])) {
            why = zkit::output_problem(path);
            if (!why.empty()) why += zkit::kNothingWritten;
        }
        if (!why.empty()) {
            std::fprintf(stderr, "zoravel_demo: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

int run(int argc, char **argv) {
    Options opt;
    std::string error;
    if (!parse_options(argc, argv, opt, error)) {
        std::fprintf(stderr, "zoravel_demo: %s\nTry 'zoravel_demo --help'.\n", error.c_str());
        return 2;
    }
    if (opt.help) {
        std::printf(kUsage, zview::sheet_extension(), kDefaultFrames);
        return 0;
    }

    // The library, loaded the way a host ships it: a file beside the program.
    demo::Library zrv;
    const std::string lib_path = opt.library.empty() ? demo::default_library_path() : opt.library;
    if (!demo::load_library(lib_path, zrv, error)) {
        std::fprintf(stderr, "zoravel_demo: %s\n", error.c_str());
        return 2;
    }
    const uint32_t abi = zrv.abi();
    if (opt.version) {
        std::printf("zoravel_demo %s, library %s, interface revision 0x%" PRIX32 " (%u.%u.%u)\n", ZRV_PROGRAM_VERSION,
                    zrv.path.c_str(), abi, (unsigned)(abi >> 16), (unsigned)(abi >> 8 & 255), (unsigned)(abi & 255));
        return 0;
    }
    std::printf("library   %s\ninterface revision 0x%" PRIX32 "\n", zrv.path.c_str(), abi);
    if ((abi >> 16) != (ZRV_ABI_REVISION >> 16)) {
        std::fprintf(stderr, "zoravel_demo: this program was written for revision 0x%X\n", ZRV_ABI_REVISION);
        return 2;
    }

    // Outputs go to one folder (and --write-rig); none may be an input.
    const fs::path out(opt.out);
    const std::string summary_path = (out / "summary.txt").string();
    const std::string sheet_path = (out / (std::string("contact_sheet.") + zview::sheet_extension())).string();
    const std::string obj_path = (out / "character.obj").string();
    if (!outputs_usable(opt, zrv.path, {opt.write_rig, opt.write_motion, summary_path, sheet_path, obj_path})) return 2;

    // The rig blob: the built-in character, or a file.
    std::vector<uint8_t> blob;
    std::string rig_name;
    if (!opt.rig_file.empty()) {
        if (!zkit::read_blob(opt.rig_file, blob, error)) {
            std::fprintf(stderr, "zoravel_demo: %s\n", error.c_str());
            return 2;
        }
        rig_name = opt.rig_file;
    } else {
        blob = zkit::write(zkit::sample_character(opt.rig_version)).bytes;
        rig_name = "built-in sample character";
    }
    if (!opt.write_rig.empty()) {
        error = zview::write_bytes(opt.write_rig, blob);
        if (!error.empty()) {
            std::fprintf(stderr, "zoravel_demo: %s\n", error.c_str());
            return 2;
        }
    }
    if (blob.size() > UINT32_MAX) {
        std::fprintf(stderr, "zoravel_demo: %s is larger than a rig blob can be\n", rig_name.c_str());
        return 2;
    }
    const uint32_t size = (uint32_t)blob.size();
    const int32_t valid = zrv.validate(blob.data(), size);
    if (valid != ZRV_OK) {
        std::fprintf(stderr, "zoravel_demo: %s: zrv_validate returned %d %s: %s\n", rig_name.c_str(), valid,
                     zrv_status_name(valid), zrv_status_meaning(valid));
        return 1;
    }
    const zview::RigView rig = zview::read_rig(blob.data());
    std::printf("rig       %s: version %u, %u bones, %u vertices, %u parts, %u triangles, %u bytes\n",
                rig_name.c_str(), rig.version, rig.bone_count, rig.vertex_count, (unsigned)rig.parts.size(),
                rig.triangle_count, size);
    if (!opt.write_rig.empty()) std::printf("wrote     %s (the rig blob)\n", opt.write_rig.c_str());
    if (!opt.write_motion.empty()) {
        if (!zkit::write_motion(opt.write_motion, zkit::sample_walk(rig.source_rest), error)) {
            std::fprintf(stderr, "zoravel_demo: %s\n", error.c_str());
            return 2;
        }
        std::printf("wrote     %s (the sample walk, %u frames at %s per second)\n", opt.write_motion.c_str(),
                    zkit::kSampleWalkFrames, zkit::fps_text(zkit::kSampleWalkFps).c_str());
    }

    // Outputs go to one folder; find out now whether it can be written.
    std::error_code ec;
    fs::create_directories(opt.out, ec);
    Report report;
    report.file = std::fopen(summary_path.c_str(), "w");
    if (ec || !report.file) {
        std::fprintf(stderr, "zoravel_demo: cannot write to output folder %s: %s\n", opt.out.c_str(),
                     ec ? ec.message().c_str() : std::strerror(errno));
        return 2;
    }

    std::vector<float> bones(12 * (size_t)rig.bone_count), verts(6 * (size_t)rig.vertex_count);
    const uint32_t bones_cap = (uint32_t)bones.size(), verts_cap = (uint32_t)verts.size();

    // The bind pose (pose flag 2) gives the character's size, which sets the
    // camera distance and where the web line is fixed.
    const std::vector<float> rest_pose = zkit::sample_rest_pose(rig.source_rest);
    int32_t st = zrv.evaluate(blob.data(), size, rest_pose.data(), ZRV_FLAG_BIND_POSE, bones.data(), bones_cap,
                              verts.data(), verts_cap);
    if (st != ZRV_OK) {
        print_status("zrv_evaluate (bind pose)", st);
        return 1;
    }
    const zview::Box bind = zview::bounds(verts, rig.vertex_count);
    const float height = std::max(bind.height(), 1e-3f);
    const float centre_x = 0.5f * (bind.lo[0] + bind.hi[0]), centre_z = 0.5f * (bind.lo[2] + bind.hi[2]);

    // The web line runs from the right hand to a point fixed in the world,
    // above and ahead of the character on its right (x < 0). The web
    // functions work in integers: 4096 fixed units per world unit, so the
    // fixed matrix is 4096 times the identity and the integer origin is 0.
    const float web_world[3] = {centre_x - 0.35f * height, bind.lo[1] + 1.45f * height, centre_z + 0.75f * height};
    const IntVec3 web_end = {(int32_t)std::lround(web_world[0] * kFixedOne),
                             (int32_t)std::lround(web_world[1] * kFixedOne),
                             (int32_t)std::lround(web_world[2] * kFixedOne)};
    const FixedMatrix3 fixed = {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}};
    const IntVec3 origin = {0, 0, 0};
    // The motion reaches for the web's end; in source coordinates that is the
    // rig's world point divided by the rig's scale.
    const double reach[3] = {web_world[0] / rig.source_scale, web_world[1] / rig.source_scale,
                             web_world[2] / rig.source_scale};
    bool web = true;
    IntVec3 anchor = {0, 0, 0};

    // Per-vertex colours: the colour of the first part that lists the vertex.
    const std::vector<float> colour = zview::part_vertex_colours(rig);

    const zview::SheetLayout layout = zview::sheet_layout(opt.frames);
    zview::Image sheet(layout.width, layout.height);
    const float fov = 34.0f;
    const float distance = 0.5f * 1.85f * height / std::tan(0.5f * fov * 3.14159265f / 180.0f);
    const float view_dir[3] = {-0.80f, 0.18f, 0.50f};  // from the front, on the character's right
    const float view_len = std::sqrt(view_dir[0] * view_dir[0] + view_dir[1] * view_dir[1] + view_dir[2] * view_dir[2]);

    std::vector<float> part_in, part_out;
    int failed_frames = 0, tile = 0;
    std::vector<double> eval_ms;
    bool last_ok = false;
    std::string tile_frames;

    for (int f = 0; f < opt.frames; ++f) {
        const double t = f / kFrameRate;
        const std::vector<float> pose = zkit::sample_motion(rig.source_rest, t, reach);

        // 1. Pose and skin.
        auto t0 = std::chrono::steady_clock::now();
        const int32_t st_eval = zrv.evaluate(blob.data(), size, pose.data(), 0, bones.data(), bones_cap,
                                             verts.data(), verts_cap);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        eval_ms.push_back(ms);
        last_ok = st_eval == ZRV_OK;
        if (st_eval != ZRV_OK) {
            report.line("frame %d t=%.3f evaluate=%d to_part=- web_target=- web_segment=- evaluate_ms=%.3f", f, t,
                        st_eval, ms);
            print_status("zrv_evaluate", st_eval);
            ++failed_frames;
            continue;
        }

        // 2. Every part into its own frame. The host gathers the part's
        // vertices itself; converting back with the part's matrix must give
        // the world vertices again (part_error is the largest difference).
        int32_t st_part = ZRV_OK;
        float part_error = 0;
        for (size_t p = 0; p < rig.parts.size(); ++p) {
            const std::vector<uint32_t> &idx = rig.parts[p];
            part_in.resize(6 * idx.size());
            part_out.resize(6 * idx.size());
            for (size_t i = 0; i < idx.size(); ++i)
                std::memcpy(&part_in[6 * i], &verts[6 * (size_t)idx[i]], 6 * sizeof(float));
            float m[12];
            part_matrix(rig, bones, p, m);
            const int32_t s = zrv.to_part(m, part_in.data(), (uint32_t)idx.size(), part_out.data());
            if (s != ZRV_OK) {
                if (st_part == ZRV_OK) st_part = s, print_status("zrv_to_part", s);
                continue;
            }
            for (size_t i = 0; i < idx.size(); ++i) {
                const float *l = &part_out[6 * i], *w = &part_in[6 * i];
                for (int r = 0; r < 3; ++r) {
                    float back = m[4 * r] * l[0] + m[4 * r + 1] * l[1] + m[4 * r + 2] * l[2] + m[4 * r + 3];
                    part_error = std::max(part_error, std::fabs(back - w[r]));
                }
            }
        }

        // 3. The web line: the anchor closes 1/16 of its gap to the hand per
        // call, carried from frame to frame. On the first frame the line was
        // already attached, so the anchor settles on the hand first.
        int32_t st_web = ZRV_OK, st_seg = ZRV_OK;
        std::vector<float> web_points;
        if (web) {
            const IntVec3 previous = anchor;
            st_web = zrv.web_target(blob.data(), size, bones.data(), bones_cap, kWebSelector, &fixed, &origin,
                                    &previous, 0, &anchor);
            for (int k = 0; f == 0 && st_web == ZRV_OK && k < 1000; ++k) {
                const IntVec3 before = anchor;
                st_web = zrv.web_target(blob.data(), size, bones.data(), bones_cap, kWebSelector, &fixed, &origin,
                                        &before, 0, &anchor);
                if (anchor.x == before.x && anchor.y == before.y && anchor.z == before.z) break;
            }
            if (f == 0 && (st_web == ZRV_ERR_WEB_ANCHOR_BONE || st_web == ZRV_ERR_WEB_SELECTOR)) {
                std::printf("note      this rig has no single bone driven by source joint %d: no web line\n",
                            kWebSelector);
                web = false;
                st_web = ZRV_OK;
            } else if (st_web != ZRV_OK) {
                print_status("zrv_web_target", st_web);
            } else {
                // Pieces from the anchor to the fixed end; with every base at
                // the line's start the points lie on the line itself.
                for (uint32_t i = 0; i < kWebPieces; ++i) {
                    int32_t pts[6];
                    const int32_t s = zrv.web_segment(&anchor, &anchor, &anchor, &web_end, i, kWebPieces, pts);
                    if (s != ZRV_OK) {
                        if (st_seg == ZRV_OK) st_seg = s, print_status("zrv_web_segment", s);
                        break;
                    }
                    for (int k = i == 0 ? 0 : 3; k < 6; ++k) web_points.push_back((float)pts[k] / kFixedOne);
                }
            }
        }

        const zview::Box box = zview::bounds(verts, rig.vertex_count);
        const bool ok = st_part == ZRV_OK && st_web == ZRV_OK && st_seg == ZRV_OK;
        if (!ok) ++failed_frames;
        char web_text[64] = "web_target=- web_segment=-";
        if (web) std::snprintf(web_text, sizeof web_text, "web_target=%d web_segment=%d", st_web, st_seg);
        report.line("frame %d t=%.3f evaluate=%d to_part=%d %s evaluate_ms=%.3f part_error=%.2g "
                    "bbox=%.3f,%.3f,%.3f..%.3f,%.3f,%.3f",
                    f, t, st_eval, st_part, web_text, ms, part_error, box.lo[0], box.lo[1], box.lo[2], box.hi[0],
                    box.hi[1], box.hi[2]);

        // 4. Contact sheet tile, the camera following the character.
        if (tile < layout.tiles && zview::tile_frame(layout, opt.frames, tile) == f) {
            // Looking at a point between the character and the web's end
            // keeps both in the picture.
            const float target[3] = {0.7f * 0.5f * (box.lo[0] + box.hi[0]) + 0.3f * web_world[0],
                                     bind.lo[1] + 0.72f * height,
                                     0.7f * 0.5f * (box.lo[2] + box.hi[2]) + 0.3f * web_world[2]};
            float eye[3];
            for (int k = 0; k < 3; ++k) eye[k] = target[k] + view_dir[k] / view_len * distance;
            zview::Scene scene;
            scene.verts = verts.data();
            scene.vertex_count = rig.vertex_count;
            scene.triangles = &rig.triangles;
            scene.vertex_colour = &colour;
            scene.web = web_points;
            const int x0 = (tile % layout.columns) * zview::kTileWidth, y0 = (tile / layout.columns) * zview::kTileHeight;
            zview::render_tile(scene, zview::look_at(eye, target, fov), sheet, x0, y0, zview::kTileWidth,
                              zview::kTileHeight, "frame " + std::to_string(f));
            tile_frames += (tile ? " " : "") + std::to_string(f);
            ++tile;
        }
    }
    std::fclose(report.file);

    error = zview::write_sheet(sheet_path, sheet);
    if (!error.empty()) {
        std::fprintf(stderr, "zoravel_demo: %s\n", error.c_str());
        return 2;
    }
    if (last_ok) {
        error = zview::write_obj(obj_path, verts.data(), rig.vertex_count, rig.triangles,
                                "zoravel demo: skinned mesh of frame " + std::to_string(opt.frames - 1) + " of " +
                                    rig_name);
        if (!error.empty()) {
            std::fprintf(stderr, "zoravel_demo: %s\n", error.c_str());
            return 2;
        }
    }

    std::sort(eval_ms.begin(), eval_ms.end());
    std::printf("zrv_evaluate: %.3f ms per call (median), %.3f ms at best (%u bones, %u vertices)\n",
                eval_ms[eval_ms.size() / 2], eval_ms.front(), rig.bone_count, rig.vertex_count);
    std::printf("wrote     %s (%s, %d x %d, frames %s)\n", sheet_path.c_str(), zview::sheet_format(), layout.width,
                layout.height, tile_frames.c_str());
    if (std::string(zview::sheet_format()) != "PNG")
        std::printf("          (this build writes %s: there is no PNG library for this platform's toolchain)\n",
                    zview::sheet_format());
    if (last_ok) std::printf("wrote     %s (frame %d)\n", obj_path.c_str(), opt.frames - 1);
    std::printf("wrote     %s\n", summary_path.c_str());
    if (failed_frames) {
        std::fprintf(stderr, "zoravel_demo: %d of %d frames had a non-zero status\n", failed_frames, opt.frames);
        return 1;
    }
    std::printf("all %d frames: every call returned 0\n", opt.frames);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "zoravel_demo: out of memory: the input is too large for the memory available\n");
        return 2;
    }
}
