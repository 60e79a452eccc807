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
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "file_io.h"
#include "file_io_c.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A fresh folder per test and process (several checkouts may run at once).
fs::path scratch() {
    const fs::path dir = fs::temp_directory_path() /
                         ("zoravel_file_io_" + std::to_string((long)getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void put(const fs::path &p, const std::string &text) {
    std::ofstream o(p, std::ios::binary);
    o << text;
}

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
        Bytes out = {1, 2, 3};
        std::string error;
        EXPECT_EQ(zkit::read_file(c.path, c.max, out, error), c.ok);
        EXPECT_EQ(out.size(), c.size);
        if (c.ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.size ? "0123456789" : "");
        } else {
            EXPECT_EQ(error.rfind(c.path, 0), 0u) << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }

        // The C entry point says the same.
        unsigned char *data = nullptr;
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
    fs::resize_file(huge, zkit::kMaxBlobBytes + 1);
    Bytes out;
    std::string error;
    EXPECT_FALSE(zkit::read_file(huge.string(), zkit::kMaxBlobBytes, out, error));
    EXPECT_NE(error.find("4294967296 bytes"), std::string::npos) << error;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.capacity(), 0u);
}
#endif

TEST(WriteFile, ReplacesWholeOrLeavesTheOldFile) {
    const fs::path dir = scratch();
    const std::string path = (dir / "out.bin").string();
    std::string error;
    ASSERT_TRUE(zkit::write_file(path, "first", 5, error)) << error;
    ASSERT_TRUE(zkit::write_file(path, "second!", 7, error)) << error;
    Bytes back;
    ASSERT_TRUE(zkit::read_file(path, 100, back, error)) << error;
    EXPECT_EQ(std::string(back.begin(), back.end()), "second!");

    // A target that cannot be replaced (a directory): the directory stays,
    // no temporary file is left behind.
    fs::create_directory(dir / "taken");
    EXPECT_FALSE(zkit::write_file((dir / "taken").string(), "x", 1, error));
    EXPECT_EQ(error.rfind((dir / "taken").string(), 0), 0u) << error;
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    // A folder that does not exist.
    EXPECT_FALSE(zkit::write_file((dir / "no" / "such.bin").string(), "x", 1, error));
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir)) entries += !e.path().filename().empty();
    EXPECT_EQ(entries, 2u) << "only out.bin and taken/";
    fs::remove_all(dir);
}

}  // namespace
