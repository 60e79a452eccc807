// zrv: authoring tools for Zoravel rig blobs.
//
//   zrv check RIG [--all] [--json]        validate, and say where a blob breaks the rules
//   zrv info RIG [--json]                 what a blob holds
//   zrv import MODEL -o RIG [options]     a glTF 2.0 / VRM character into a rig blob
//   zrv render RIG -o OUT.png [options]   pictures of a blob posed and skinned
//   zrv motion INPUT -o MOTION [options]  a motion file from motion capture (BVH) or a model's clip
#include <algorithm>
#include <cstdio>
#include <new>

#include <CLI/CLI.hpp>

#include "file_io.h"
#include "zoravel.h"
#include "words.h"
#include "zrv.h"

namespace zrv_tool {

void fail(const std::string &message) { std::fprintf(stderr, "zrv: %s\n", message.c_str()); }

bool load_blob(const std::string &path, std::vector<uint8_t> &blob) {
    std::string error;
    if (!zkit::read_blob(path, blob, error)) {
        fail(error);
        return false;
    }
    return true;
}

bool refuse_clash(const std::string &output, const std::vector<zkit::Input> &inputs) {
    const std::string why = zkit::refuse_overwriting_input(output, inputs);
    if (!why.empty()) fail(why);
    return !why.empty();
}

namespace {

using zimport::edit_distance;

// The first word that is not an option must name a subcommand; CLI11 alone
// would only say that a subcommand is required. "" when it does (or when
// only options such as --help are given).
std::string unknown_subcommand(CLI::App &app, int argc, char **argv) {
    std::string word;
    for (int i = 1; i < argc && word.empty(); ++i)
        if (argv[i][0] != '-') word = argv[i];
    std::string names, best;
    size_t best_distance = 3;  // suggest only a near miss
    const CLI::App &described = app;  // the const overload: every subcommand, none filtered out
    for (const CLI::App *sub : described.get_subcommands(std::function<bool(const CLI::App *)>())) {
        const std::string &name = sub->get_name();
        if (name == word) return "";
        names += (names.empty() ? "" : ", ") + name;
        const size_t d = edit_distance(word, name);
        if (d < best_distance) best_distance = d, best = name;
    }
    if (word.empty()) return argc == 1 ? "no subcommand: give one of " + names : "";
    return "unknown subcommand '" + word + "' " +
           (best.empty() ? "(the subcommands are " + names + ")" : "(did you mean '" + best + "'?)");
}

}  // namespace
}  // namespace zrv_tool

int main(int argc, char **argv) {
    CLI::App app{"zrv: Zoravel rig blobs and motions: check, info, import, render and motion (zrv SUBCOMMAND --help for each)"};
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
    app.set_version_flag("-V,--version", [] {
        const uint32_t abi = zrv_abi();
        char text[160];
        std::snprintf(text, sizeof text, "zrv %s, library interface revision 0x%X (%u.%u.%u)", ZRV_PROGRAM_VERSION,
                      (unsigned)abi, (unsigned)(abi >> 16), (unsigned)(abi >> 8 & 255), (unsigned)(abi & 255));
        return std::string(text);
    }, "print the program's version and the library's interface revision");
    const std::string unknown = zrv_tool::unknown_subcommand(app, argc, argv);
    if (!unknown.empty()) {
        zrv_tool::fail(unknown + "; try 'zrv --help'");
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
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
    } catch (const std::bad_alloc &) {
        // Anything too large for this machine, wherever it was met.
        zrv_tool::fail("out of memory: the input is too large for the memory available");
        return 2;
    }
    return exit_code;
}
