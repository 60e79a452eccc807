// zrv: authoring tools for Zoravel rig blobs.
//
//   zrv check RIG [--all] [--json]        validate, and say where a blob breaks the rules
//   zrv info RIG [--json]                 what a blob holds
//   zrv import MODEL -o RIG [options]     a glTF 2.0 / VRM character into a rig blob
//   zrv render RIG -o OUT.png [options]   pictures of a blob posed and skinned
//   zrv motion INPUT -o MOTION [options]  a motion file from motion capture (BVH)
#include <cstdio>

#include <CLI/CLI.hpp>

#include "file_io.h"
#include "zrv.h"

namespace zrv_tool {

void fail(const std::string &message) { std::fprintf(stderr, "zrv: %s\n", message.c_str()); }

bool load_blob(const std::string &path, std::vector<uint8_t> &blob) {
    std::string error;
    if (!zkit::read_file(path, zkit::kMaxBlobBytes, blob, error)) {
        fail(error);
        return false;
    }
    return true;
}

}  // namespace zrv_tool

int main(int argc, char **argv) {
    CLI::App app{"zrv: import, check, inspect and render Zoravel rig blobs"};
    app.require_subcommand(1);
    // Paths such as /work/a.glb are arguments, not "/option"s (CLI11's default on Windows).
    app.allow_windows_style_options(false);
    app.set_help_all_flag("--help-all", "help for every subcommand");
    int exit_code = 0;
    zrv_tool::add_check(app, exit_code);
    zrv_tool::add_info(app, exit_code);
    zrv_tool::add_import(app, exit_code);
    zrv_tool::add_render(app, exit_code);
    zrv_tool::add_motion(app, exit_code);
    app.footer("exit status: 0 success; 1 the rig blob is invalid; 2 unusable input, bad option or failed import");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n') c = ' ';
        zrv_tool::fail(what + " (try 'zrv --help')");
        return 2;
    }
    return exit_code;
}
