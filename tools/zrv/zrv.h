// The `zrv` command line: one file per subcommand, each registering itself on
// the CLI11 application. Exit codes everywhere: 0 success, 1 the blob is
// invalid (check, info), 2 unusable input, a bad option or a failed import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"

namespace CLI {
class App;
}

namespace zrv_tool {

// Sets up a subcommand; its callback stores the exit code in `exit_code`.
void add_check(CLI::App &app, int &exit_code);
void add_info(CLI::App &app, int &exit_code);
void add_import(CLI::App &app, int &exit_code);
void add_render(CLI::App &app, int &exit_code);

void add_motion(CLI::App &app, int &exit_code);

// Reads a small text file (a --map or --source file) through zkit::read_file;
// false (after printing why) when it cannot be used.
bool read_text(const std::string &path, std::string &text);

// Prints "zrv: <message>" on one line to stderr.
void fail(const std::string &message);

// Before reading a model: false (after printing what it is instead) when the
// file is a rig blob or a motion file, which no model reader takes, or with
// `capture_too` BVH motion capture, which holds no mesh to rig.
bool refuse_own_kind(const std::string &model, bool capture_too);

// Reads a rig blob through zkit::read_blob; false (after printing why) when
// the file cannot be used.
bool load_blob(const std::string &path, std::vector<uint8_t> &blob);

// Before writing `output`: true (after printing why) when it is one of the
// files the command reads (zkit::refuse_overwriting_input).
bool refuse_clash(const std::string &output, const std::vector<zkit::Input> &inputs);

}  // namespace zrv_tool
