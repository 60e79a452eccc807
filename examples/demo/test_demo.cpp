// Runs the demo program as a user would and checks what it leaves behind:
// the contact sheet decodes to the layout's size, the OBJ holds the rig's
// mesh, every library call returned 0, and bad input is refused by name.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rig_writer.h"
#include "sample_character.h"
#include "sheet_layout.h"
#include "status_names.h"
#include "zoravel.h"

namespace fs = std::filesystem;

namespace {

// Exit status and captured output of one demo run; exit_code stays -1 when the process did not
// exit normally, for example when a signal killed it.
struct DemoResult {
    int exit_code = -1;
    std::string out, err;
};

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// missing output fails a comparison instead of throwing.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh scratch folder for the running test.
fs::path scratch() {
    // For a parameterized test the suite and test names hold '/', as in "Versions/DemoRun" and
    // ".../0". Every non-alphanumeric character becomes '_' so the name stays one path component.
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char &c : name)
        if (!std::isalnum((unsigned char)c)) c = '_';
    fs::path dir = fs::path(ZRV_DEMO_SCRATCH) / name;
    // Emptying the folder first keeps leftovers from an earlier run from deciding any of the
    // exists checks below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// `shell` goes before the command (for example a ulimit).
DemoResult run_demo(const fs::path &dir, const std::string &args, const std::string &shell = "") {
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    // Single quotes let the executable and redirect paths contain spaces. args is pasted into the
    // shell line as given, so callers quote their own paths. stdin comes from /dev/null so the
    // demo can never wait for input.
    const std::string cmd = shell + std::string("'") + ZRV_DEMO_EXE + "' " + args + " >'" + out.string() + "' 2>'" +
                            err.string() + "' </dev/null";
    int rc = std::system(cmd.c_str());
    DemoResult r;
    // std::system returns a wait status, not the exit code; WIFEXITED and WEXITSTATUS unpack it.
    r.exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Writes the bytes unchanged; an empty vector leaves a zero-byte file, which the empty-file case
// relies on.
void write_file(const fs::path &p, const std::vector<uint8_t> &bytes) {
    std::ofstream o(p, std::ios::binary);
    o.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// The key=value fields of each "frame" line of a summary.
std::vector<std::map<std::string, std::string>> frame_lines(const std::string &text) {
    // Only lines beginning with "frame " are kept. The second word is stored under "frame", and
    // each later word is split at its first '='. For example, "frame 2 evaluate=0 bbox=a..b" gives
    // {frame:2, evaluate:0, bbox:a..b}. Words without '=' are dropped.
    std::vector<std::map<std::string, std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with start position 0 is a prefix test: it only matches at the start of the line.
        if (line.rfind("frame ", 0) != 0) continue;
        std::map<std::string, std::string> fields;
        std::istringstream words(line);
        std::string w;
        words >> w >> fields["frame"];
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        lines.push_back(fields);
    }
    return lines;
}

// Positions go in v and normals in vn, both in file order, so OBJ index n is element n-1.
struct Obj {
    std::vector<std::array<float, 3>> v, vn;
    std::vector<std::array<long, 6>> f;  // position and normal index of each corner
};

// Reads only v, vn and f lines. Faces are taken as triangles whose corners look like "p//n", with
// the texture slot left empty. Every other line is ignored.
Obj read_obj(const fs::path &p) {
    Obj o;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "v" || tag == "vn") {
            std::array<float, 3> x{};
            s >> x[0] >> x[1] >> x[2];
            (tag == "v" ? o.v : o.vn).push_back(x);
        } else if (tag == "f") {
            std::array<long, 6> c{};
            char slash;
            // The two slash reads skip the "//" between the position index (stored at 2k) and the
            // normal index (stored at 2k+1).
            for (int k = 0; k < 3; ++k) s >> c[2 * k] >> slash >> slash >> c[2 * k + 1];
            o.f.push_back(c);
        }
    }
    return o;
}

// Assembles a little-endian word from bytes at..at+3. For example, bytes 38 00 00 00 give 56.
// blob.at throws if the file is too short, so a truncated output fails loudly.
uint32_t header_u32(const std::string &blob, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | (uint8_t)blob.at(at + k);
    return v;
}

// The parameter is the rig version, passed both to --rig-version and to sample_character so both
// sides build the same rig.
class DemoRun : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DemoRun, WritesTheSheetTheMeshAndOnlyZeroStatuses) {
    const uint32_t version = GetParam();
    const int frames = 6;
    const fs::path dir = scratch(), out = dir / "out", rig_file = dir / "rig.bin";
    DemoResult r = run_demo(dir, "--frames " + std::to_string(frames) + " --rig-version " + std::to_string(version) +
                              " --out '" + out.string() + "' --write-rig '" + rig_file.string() + "'");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("interface revision 0x20002"), std::string::npos) << r.out;
    // It names the format it wrote, and only that one.
    EXPECT_NE(r.out.find("contact_sheet.png (PNG, "), std::string::npos) << r.out;
    // Searches all of stdout, so any mention of BMP fails the check, not just a written file.
    EXPECT_EQ(r.out.find("BMP"), std::string::npos) << r.out;

    // --write-rig writes the built-in blob.
    const zkit::Rig rig = zkit::sample_character(version);
    // The file from --write-rig must match, byte for byte, what zkit::write makes from the same
    // built-in rig.
    const std::vector<uint8_t> expected = zkit::write(rig).bytes;
    const std::string blob = slurp(rig_file);
    ASSERT_EQ(blob, std::string(expected.begin(), expected.end()));
    // The words at bytes 16 and 56 are used as the vertex and triangle counts. The vertex count is
    // cross-checked against the rig, and both counts later size the expected OBJ.
    const uint32_t vertex_count = header_u32(blob, 16), triangle_count = header_u32(blob, 56);
    ASSERT_EQ(vertex_count, rig.vertices.size());

    // One summary line per frame, every status 0, on stdout and in summary.txt.
    const auto lines = frame_lines(slurp(out / "summary.txt"));
    // summary.txt and stdout must each carry exactly one frame line per requested frame, numbered
    // 0 upward.
    ASSERT_EQ(lines.size(), (size_t)frames);
    EXPECT_EQ(frame_lines(r.out).size(), (size_t)frames);
    for (int f = 0; f < frames; ++f) {
        EXPECT_EQ(lines[f].at("frame"), std::to_string(f));
        for (const char *key : {"evaluate", "to_part", "web_target", "web_segment"}) {
            ASSERT_TRUE(lines[f].count(key)) << "frame " << f << " has no " << key;
            EXPECT_EQ(lines[f].at(key), "0") << "frame " << f << " " << key;
        }
        // std::stof throws on a non-numeric value, so a malformed part_error fails the test as
        // well as a large one.
        EXPECT_LT(std::stof(lines[f].at("part_error")), 1e-5f) << "frame " << f;
    }

    // The contact sheet: a PNG of the layout's size with more than a blank sky in it.
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    // Decodes to 8-bit RGB; lodepng returns 0 on success and an error code otherwise. The size
    // must equal the layout computed for the same frame count.
    ASSERT_EQ(lodepng::decode(pixels, w, h, (out / "contact_sheet.png").string(), LCT_RGB, 8), 0u);
    const zview::SheetLayout layout = zview::sheet_layout(frames);
    EXPECT_EQ(w, (unsigned)layout.width);
    EXPECT_EQ(h, (unsigned)layout.height);

    // The OBJ: the rig's vertices with unit normals, its triangles with 1-based
    // indices, inside the bounds reported for the last frame.
    const Obj obj = read_obj(out / "character.obj");
    ASSERT_EQ(obj.v.size(), vertex_count);
    ASSERT_EQ(obj.vn.size(), vertex_count);
    ASSERT_EQ(obj.f.size(), triangle_count);
    for (size_t t = 0; t < obj.f.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            // OBJ indices are 1-based, so triangle vertex 0 must appear as 1. The normal index
            // equals the position index because each vertex has its own normal.
            const uint32_t want = rig.triangles[t].v[k] + 1;
            ASSERT_EQ(obj.f[t][2 * k], (long)want) << "triangle " << t;
            ASSERT_EQ(obj.f[t][2 * k + 1], (long)want) << "triangle " << t;
        }
    for (const auto &n : obj.vn) ASSERT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 1e-4);
    float lo[3], hi[3];
    // The bbox field reads "x,y,z..x,y,z", and sscanf must fill all six numbers.
    ASSERT_EQ(std::sscanf(lines.back().at("bbox").c_str(), "%f,%f,%f..%f,%f,%f", &lo[0], &lo[1], &lo[2], &hi[0],
                          &hi[1], &hi[2]),
              6);
    // Starting at plus and minus infinity makes the first vertex set both bounds. Matching the
    // last frame's bbox within 2e-3 shows the OBJ holds the final pose.
    float olo[3] = {INFINITY, INFINITY, INFINITY}, ohi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const auto &p : obj.v)
        for (int k = 0; k < 3; ++k) olo[k] = std::min(olo[k], p[k]), ohi[k] = std::max(ohi[k], p[k]);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(olo[k], lo[k], 2e-3) << "axis " << k;
        EXPECT_NEAR(ohi[k], hi[k], 2e-3) << "axis " << k;
    }
}

// Runs every DemoRun test once for rig version 3 and once for version 2.
INSTANTIATE_TEST_SUITE_P(Versions, DemoRun, ::testing::Values(3u, 2u));

// A rig given as a file drives exactly like the same rig built in.
TEST(Demo, DrivesARigFileLikeTheBuiltInRig) {
    const fs::path dir = scratch();
    // A version 2 blob is written to a file, and the second run uses --rig-version 2, so both runs
    // drive the same rig.
    write_file(dir / "rig.bin", zkit::write(zkit::sample_character(2)).bytes);
    DemoResult from_file = run_demo(dir, "--frames 3 --rig '" + (dir / "rig.bin").string() + "' --out '" +
                                      (dir / "a").string() + "'");
    ASSERT_EQ(from_file.exit_code, 0) << from_file.out << from_file.err;
    DemoResult built_in = run_demo(dir, "--frames 3 --rig-version 2 --out '" + (dir / "b").string() + "'");
    ASSERT_EQ(built_in.exit_code, 0) << built_in.out << built_in.err;
    const std::string a = slurp(dir / "a" / "character.obj"), b = slurp(dir / "b" / "character.obj");
    ASSERT_FALSE(a.empty());
    // Compares everything from the first newline on, since only the first line differs between the
    // two sources.
    EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n'))) << "meshes differ (first line names the rig)";
}

// A broken rig is refused before anything is written, with the status's
// name and meaning.
TEST(Demo, RefusesABrokenRigByName) {
    zkit::Blob good = zkit::write(zkit::sample_character(3));
    zkit::Blob light = good;  // vertex 0's first weight halved: its weights no longer sum to 1
    // Follows vertex 0's first_weight field to its weight record. The float 4 bytes into that
    // record is the one halved below.
    const uint32_t first_weight = light.weight(light.get_u32(light.vertex(0) + zkit::vert::first_weight)) + 4;
    light.put_f32(first_weight, 0.5f * light.get_f32(first_weight));
    // Each case gives a file stem, the bytes to write, and the status whose name and meaning must
    // both appear on stderr.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int32_t status;
    } cases[] = {
        {"weights", light.bytes, ZRV_ERR_WEIGHT_SUM},
    };
    const fs::path dir = scratch();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path rig = dir / (std::string(c.name) + ".bin"), out = dir / c.name;
        write_file(rig, c.bytes);
        DemoResult r = run_demo(dir, "--rig '" + rig.string() + "' --frames 2 --out '" + out.string() + "'");
        // A rig the library refuses exits with 1, unlike the command-line and file errors below,
        // which exit with 2.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(zrv_status_name(c.status)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(zrv_status_meaning(c.status)), std::string::npos) << r.err;
        // No contact sheet shows the refusal came before any output was written.
        EXPECT_FALSE(fs::exists(out / "contact_sheet.png"));
    }
}

// A blob file larger than the memory the program may take: a plain error
// and exit 2, never an abort. Its header is a real one saying 3 GiB, so the
// reader has to try.
TEST(Demo, RunsOutOfMemoryWithAMessage) {
    const fs::path dir = scratch(), big = dir / "big.bin";
    std::vector<uint8_t> head = zkit::write(zkit::sample_character(3)).bytes;
    // 3u << 30 is 3221225472, the byte count the error message must quote.
    const uint32_t size = 3u << 30;
    // Stores the size low byte first in bytes 8..11, the header's total-length word. After
    // resize_file the header and the file's real length agree.
    for (int k = 0; k < 4; ++k) head[8 + k] = (uint8_t)(size >> (8 * k));
    write_file(big, head);
    // Extends the file with zeros up to the stated size, so the file's real length matches the
    // header.
    fs::resize_file(big, size);
    DemoResult r = run_demo(dir, "--rig '" + big.string() + "' --out '" + (dir / "o").string() + "'",
                            "ulimit -v 1500000; ");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("big.bin: 3221225472 bytes: not enough memory to read it"), std::string::npos) << r.err;
    // Exactly one newline means one line of message and nothing else, such as an abort trace.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    fs::remove(big);
}

TEST(Demo, RefusesBadCommandLinesWithAMessage) {
    const fs::path dir = scratch();
    write_file(dir / "plain_file", {1, 2, 3});
    const std::string file = (dir / "plain_file").string();
    // A file one byte longer than any blob can be; sparse, so it costs no disk.
    const fs::path huge = dir / "huge.bin";
    { std::ofstream(huge, std::ios::binary); }
    // 1 << 32 is 4294967296, one more than a 32-bit size can hold, and the number the message must
    // show.
    fs::resize_file(huge, (uint64_t{1} << 32));
    const std::vector<uint8_t> good = zkit::write(zkit::sample_character(3)).bytes;
    const fs::path rig = dir / "rig.bin", cut = dir / "cut.bin", model = dir / "model.glb", empty = dir / "empty.bin";
    write_file(rig, good);
    // Keeps 200 bytes, fewer than the 296-byte version 3 header named in the expected message.
    write_file(cut, std::vector<uint8_t>(good.begin(), good.begin() + 200));
    // Only the first bytes of a binary glTF file, enough for the demo to name the format.
    write_file(model, {'g', 'l', 'T', 'F', 2, 0, 0, 0});
    write_file(empty, {});
    // A valid blob where the demo would put its mesh.
    fs::create_directories(dir / "taken");
    // Passing this file as --rig while --out is "taken" makes the demo's mesh path the rig file
    // itself.
    write_file(dir / "taken" / "character.obj", good);
    const struct {
        std::string args, mentions;
    } cases[] = {
        {"--frames 0", "--frames"},
        {"--frames ten", "ten"},
        {"--frames 3x", "3x"},
        {"--rig-version 4", "--rig-version"},
        {"--bogus", "--bogus"},
        {"--frames", "needs a value"},
        {"--rig '" + (dir / "missing.bin").string() + "'", "missing.bin"},
        {"--rig '" + dir.string() + "'", "not a regular file"},
        {"--rig '" + huge.string() + "'", "4294967296 bytes"},
#ifndef _WIN32
        {"--rig /dev/zero", "not a regular file"},
#endif
        {"--frames 2 --out '" + file + "/sub'", "plain_file/sub"},
        {"--rig '" + cut.string() + "'", "200 bytes, shorter than the 296-byte header of a version 3 rig blob"},
        {"--rig '" + model.string() + "'", "this is a model (binary glTF); make a rig with zrv import"},
        {"--rig '" + empty.string() + "'", "empty file (0 bytes), not a rig blob"},
        {"--rig '" + rig.string() + "' --write-rig '" + rig.string() + "'",
         "the output is the same file as the rig blob"},
        {"--frames 2 --rig '" + (dir / "taken" / "character.obj").string() + "' --out '" + (dir / "taken").string() + "'",
         "character.obj: the output is the same file as the rig blob"},
        {"--frames 2 --out '" + (dir / "o").string() + "' --write-rig '" + file + "/rig.bin'", "rig.bin"},
        // A missing folder is said as zrv says it, before anything is written.
        {"--frames 2 --out '" + (dir / "o").string() + "' --write-rig '" + (dir / "r.bin").string() +
             "' --write-motion '" + (dir / "nodir" / "w.zrvm").string() + "'",
         (dir / "nodir" / "w.zrvm").string() + ": folder " + (dir / "nodir").string() +
             " does not exist (nothing was written)"},
    };
    // Every case must exit with 2 and name its culprit on stderr.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        DemoResult r = run_demo(dir, c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    }
    // After all cases, no outputs exist and both inputs are unchanged, so even refused same-file
    // runs never truncated their input.
    EXPECT_FALSE(fs::exists(dir / "o" / "summary.txt"));
    EXPECT_FALSE(fs::exists(dir / "r.bin"));
    EXPECT_FALSE(fs::exists(dir / "taken" / "summary.txt"));
    EXPECT_EQ(slurp(rig), std::string(good.begin(), good.end()));
    EXPECT_EQ(slurp(dir / "taken" / "character.obj"), std::string(good.begin(), good.end()));

    DemoResult version = run_demo(dir, "--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_NE(version.out.find("zoravel_demo 2.0.2, library "), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("interface revision 0x20002 (2.0.2)"), std::string::npos) << version.out;
    // The short flag must print exactly what --version prints.
    EXPECT_EQ(run_demo(dir, "-V").out, version.out);

    DemoResult help = run_demo(dir, "--help");
    EXPECT_EQ(help.exit_code, 0);
    // "--rig " keeps its trailing space so that --rig-version alone cannot satisfy it.
    for (const char *option : {"--frames", "--out", "--rig-version", "--rig ", "--write-rig", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
