// kit/file_io: the whole-file reader refuses what is not a regular file or is
// too large before reading a byte, and the writer leaves either the old file
// or the whole new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
// On Windows the POSIX name getpid is mapped to _getpid, so scratch() can use one spelling on both
// platforms.
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "file_io.h"
#include "file_io_c.h"
#include "rig_writer.h"
#include "sample_character.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A fresh folder per test and process (several checkouts may run at once).
fs::path scratch() {
    // The folder name joins the process id and the running gtest test name, for example
    // zoravel_file_io_1234_ReplacesWholeOrLeavesTheOldFile. This means it must be called from
    // inside a running test, where current_test_info() exists.
    const fs::path dir = fs::temp_directory_path() /
                         ("zoravel_file_io_" + std::to_string((long)getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run with the same pid and test name are removed first. Each test
    // then starts empty, which the entry count in the WriteFile test depends on.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Binary mode keeps newline translation from changing the byte counts the cases expect, and an
// empty text gives an empty file. The stream closes at the end of the call, so the file is
// complete before any read.
void put(const fs::path &p, const std::string &text) {
    std::ofstream o(p, std::ios::binary);
    o << text;
}

std::string blob_text(uint32_t version) {
    // Serialises the sample character at the given version and copies the bytes into a
    // std::string, so cases can slice, patch and compare them as text.
    const zkit::Blob b = zkit::write(zkit::sample_character(version));
    return std::string(b.bytes.begin(), b.bytes.end());
}

// Little-endian word `value` at byte `at` of `text`.
std::string with_word(std::string text, size_t at, uint32_t value) {
    // Byte k holds bits 8k to 8k+7, so 290 becomes the bytes 0x22, 0x01, 0, 0. The caller keeps at
    // + 4 within text.
    for (int k = 0; k < 4; ++k) text[at + k] = (char)(value >> (8 * k) & 0xff);
    return text;
}

// Each case runs through both the C++ read_file and the C entry zkit_read_file. The limit is
// inclusive: ten bytes pass with max 10 and are refused with max 9.
TEST(ReadFile, AcceptsRegularFilesUpToTheLimitAndRefusesTheRest) {
    const fs::path dir = scratch();
    put(dir / "ten", "0123456789");
    put(dir / "empty", "");
    const struct {
        std::string name, path;
        uint64_t max;
        bool ok;
        std::string says;  // part of the message on failure
        size_t size;
    } cases[] = {
        {"normal file", (dir / "ten").string(), 100, true, "", 10},
        {"exactly the limit", (dir / "ten").string(), 10, true, "", 10},
        {"one byte over the limit", (dir / "ten").string(), 9, false, "10 bytes, more than the 9 allowed", 0},
        {"empty file", (dir / "empty").string(), 100, true, "", 0},
        {"directory", dir.string(), 100, false, "not a regular file", 0},
        {"missing", (dir / "missing").string(), 100, false, "no such file", 0},
#ifndef _WIN32
        {"endless device", "/dev/zero", zkit::kMaxBlobBytes, false, "not a regular file", 0},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // out starts as {1, 2, 3}, so the size check shows that success replaces the contents and
        // failure empties them rather than leaving or appending.
        Bytes out = {1, 2, 3};
        std::string error;
        EXPECT_EQ(zkit::read_file(c.path, c.max, out, error), c.ok);
        EXPECT_EQ(out.size(), c.size);
        if (c.ok) {
            // Only "ten" and "empty" succeed, so a non-zero size means the ten digits.
            EXPECT_EQ(std::string(out.begin(), out.end()), c.size ? "0123456789" : "");
        } else {
            // rfind(x, 0) == 0 holds only when the message begins with x, here the path.
            EXPECT_EQ(error.rfind(c.path, 0), 0u) << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }

        // The C entry point says the same.
        unsigned char *data = nullptr;
        // size starts at 99 and data at null, so the checks show the C call sets size (0 on
        // failure) and returns a pointer only on success. std::free of a null pointer does
        // nothing, so failing cases need no branch.
        size_t size = 99;
        char message[256] = "";
        EXPECT_EQ(zkit_read_file(c.path.c_str(), c.max, &data, &size, message, sizeof message), c.ok ? 1 : 0);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(data != nullptr, c.ok);
        if (!c.ok) EXPECT_NE(std::string(message).find(c.says), std::string::npos) << message;
        std::free(data);
    }
}

#ifndef _WIN32
TEST(ReadFile, ASparseFileOneByteOverTheBlobLimitIsRefusedUnread) {
    // 4 GiB of holes: refused from its size alone, so the test costs no
    // memory and no disk.
    const fs::path huge = scratch() / "huge.bin";
    put(huge, "");
    // Grows the empty file to kMaxBlobBytes + 1 without writing data. The message then reports
    // that size as 4294967296 bytes.
    fs::resize_file(huge, zkit::kMaxBlobBytes + 1);
    Bytes out;
    std::string error;
    EXPECT_FALSE(zkit::read_file(huge.string(), zkit::kMaxBlobBytes, out, error));
    EXPECT_NE(error.find("4294967296 bytes"), std::string::npos) << error;
    EXPECT_TRUE(out.empty());
    // Capacity 0 shows no buffer was ever reserved for the refused file, not merely that it was
    // cleared afterwards.
    EXPECT_EQ(out.capacity(), 0u);
}
#endif

// Every case overwrites the same path "file", and a read counts as a success exactly when says is
// empty.
TEST(ReadBlob, ReadsABlobAndSaysWhatAnythingElseLooksLike) {
    const fs::path dir = scratch();
    const std::string v3 = blob_text(3), v2 = blob_text(2);
    // The expected message when the header's total_size is patched to one byte more than the file
    // holds.
    const std::string big = "the header says the blob has " + std::to_string(v3.size() + 1);
    const struct {
        std::string name, content, says;  // says: "" for a blob that is read
    } cases[] = {
        {"version 3", v3, ""},
        {"version 2", v2, ""},
        {"empty", "", "empty file (0 bytes), not a rig blob"},
        {"binary glTF", std::string("glTF\x02\0\0\0", 8) + "rest", "this is a model (binary glTF); make a rig with zrv import"},
        {"glTF JSON", " {\"asset\": {\"version\": \"2.0\"}}", "this is a model (glTF JSON); make a rig with zrv import"},
        {"a map file", "{\"joints\": {}}", "this is JSON text, not a rig blob"},
        {"a motion file", "ZRVA" + v3.substr(4), "this is a motion file, not a rig blob"},
        {"BVH motion capture", "HIERARCHY\nROOT Hips\n{\n}\n", "this is BVH motion capture; make a motion file with zrv motion"},
        {"PNG", "\x89PNG\r\n\x1a\n", "this is a PNG picture"},
        {"other magic", "ZRV3" + v3.substr(4), "magic 'ZRV3' is not 'ZRV2'"},
        {"text", "hello", "not a rig blob: it does not start with 'ZRV2'"},
        {"magic only", "ZRV2", "4 bytes, shorter than a rig blob's header: cut short"},
        {"version 4", with_word(v3, 4, 4), "rig blob version 4; this program reads versions 2 and 3"},
        {"v3 shorter than its header", with_word(v3.substr(0, 290), 8, 290), "290 bytes, shorter than the 296-byte header of a version 3"},
        {"cut short", v3.substr(0, v3.size() - 1), "bytes (total_size) but the file has " + std::to_string(v3.size() - 1) + ": cut short"},
        {"padded", v3 + "x", "(total_size) but the file has " + std::to_string(v3.size() + 1) + ": something appended"},
        {"total_size past the file", with_word(v3, 8, (uint32_t)v3.size() + 1), big},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "file").string();
        put(path, c.content);
        // out starts as {1} so that a failing read is seen to empty it.
        Bytes out = {1};
        std::string error;
        EXPECT_EQ(zkit::read_blob(path, out, error), c.says.empty()) << error;
        if (c.says.empty()) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.content);
        } else {
            EXPECT_TRUE(out.empty());
            // Blob messages begin with the path followed by ": ".
            EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
    std::string error;
    Bytes out;
    // A directory is refused for what it is, before any header could be looked at.
    EXPECT_FALSE(zkit::read_blob(dir.string(), out, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    fs::remove_all(dir);
}

#ifndef _WIN32
TEST(ReadBlob, AHugeFileIsJudgedByItsHeaderBeforeAnythingIsAllocated) {
    // 3 GiB of holes behind a real blob's header: its total_size does not
    // match, so nothing is allocated for it (a whole-file read would take 3 GiB).
    const fs::path huge = scratch() / "huge.zrv";
    put(huge, blob_text(3));
    // 3ull << 30 is 3221225472, the file size the message must report.
    fs::resize_file(huge, 3ull << 30);
    Bytes out;
    std::string error;
    EXPECT_FALSE(zkit::read_blob(huge.string(), out, error));
    EXPECT_NE(error.find("but the file has 3221225472: something appended"), std::string::npos) << error;
    EXPECT_EQ(out.capacity(), 0u);
    fs::remove_all(huge.parent_path());
}
#endif

TEST(RefuseOverwritingInput, TheSameFileUnderAnyNameIsRefused) {
    const fs::path dir = scratch();
    put(dir / "model.glb", "model");
    put(dir / "other.glb", "other");
    fs::create_directory(dir / "sub");
    std::error_code ec;
    // The error code is captured instead of throwing. Where hard links fail, the case falls back
    // to the plain name, so it is still refused and the table keeps its shape.
    fs::create_hard_link(dir / "model.glb", dir / "hard.glb", ec);
    const bool hard = !ec;
#ifndef _WIN32
    fs::create_symlink(dir / "model.glb", dir / "link.glb");
#endif
    // The input with an empty path stands beside the model. The expected message always names the
    // model, never "the map file".
    const std::vector<zkit::Input> inputs = {{"the map file", ""}, {"the model", (dir / "model.glb").string()}};
    const struct {
        std::string name, output;
        bool refused;
    } cases[] = {
        {"the same name", (dir / "model.glb").string(), true},
        {"another spelling", (dir / "sub" / ".." / "model.glb").string(), true},
        {"a hard link", hard ? (dir / "hard.glb").string() : (dir / "model.glb").string(), true},
#ifndef _WIN32
        {"a symbolic link", (dir / "link.glb").string(), true},
#endif
        {"another file", (dir / "other.glb").string(), false},
        {"a file not there yet", (dir / "new.zrv").string(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = zkit::refuse_overwriting_input(c.output, inputs);
        if (!c.refused) {
            EXPECT_EQ(why, "");
            continue;
        }
        // The message names the output as given, the input's label and the input's path, and says
        // nothing was written.
        EXPECT_EQ(why, c.output + ": the output is the same file as the model " + (dir / "model.glb").string() +
                           "; choose another output file (nothing was written)");
    }
    fs::remove_all(dir);
}

TEST(WriteFile, ReplacesWholeOrLeavesTheOldFile) {
    const fs::path dir = scratch();
    const std::string path = (dir / "out.bin").string();
    std::string error;
    // Writing twice to one path must leave only the second text, seven bytes, so the second write
    // replaces rather than appends.
    ASSERT_TRUE(zkit::write_file(path, "first", 5, error)) << error;
    ASSERT_TRUE(zkit::write_file(path, "second!", 7, error)) << error;
    Bytes back;
    ASSERT_TRUE(zkit::read_file(path, 100, back, error)) << error;
    EXPECT_EQ(std::string(back.begin(), back.end()), "second!");

    // A target that cannot be replaced (a directory): the directory stays,
    // no temporary file is left behind.
    fs::create_directory(dir / "taken");
    // The refused target's path opens the message, and the directory itself must survive the
    // attempt.
    EXPECT_FALSE(zkit::write_file((dir / "taken").string(), "x", 1, error));
    EXPECT_EQ(error.rfind((dir / "taken").string(), 0), 0u) << error;
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    // A folder that does not exist.
    EXPECT_FALSE(zkit::write_file((dir / "no" / "such.bin").string(), "x", 1, error));
    size_t entries = 0;
    // Every entry in dir counts once. Exactly out.bin and taken must remain, so a temporary file
    // left by either failed write makes the count wrong.
    for (const auto &e : fs::directory_iterator(dir)) entries += !e.path().filename().empty();
    EXPECT_EQ(entries, 2u) << "only out.bin and taken/";
    fs::remove_all(dir);
}

}  // namespace
