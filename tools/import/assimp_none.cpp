// Builds without assimp (the Windows zrv: Debian has no mingw build of it)
// name the format they cannot read.
#include "assimp_read.h"

namespace zimport {

bool assimp_available() { return false; }

bool read_assimp(const std::vector<uint8_t> &, const ModelFormat &format, const std::string &name, Scene &,
                 std::string &error) {
#ifdef _WIN32
    error = name + ": " + format.name + " files are not available in the Windows zrv (import them on Linux, or export glTF)";
#else
    error = name + ": " + format.name + " files are not available in this zrv (built without assimp, libassimp-dev)";
#endif
    return false;
}

}  // namespace zimport
