// A C++ host built against an installed Zoravel that writes a rig blob with
// the installed kit (Zoravel::kit), reads it back through the kit's file
// reader, and has the installed library validate it.
#include <cstdio>
#include <string>
#include <vector>

#include <zoravel.h>

#include "file_io.h"
#include "rig_writer.h"
#include "status_names.h"

int main(int argc, char **argv) {
    const std::string path = argc > 1 ? argv[1] : "kit_consumer_rig.bin";
    const zkit::Blob blob = zkit::write(zkit::small_rig(3));
    std::string error;
    std::vector<unsigned char> back;
    if (!zkit::write_file(path, blob.data(), blob.size(), error) ||
        !zkit::read_file(path, zkit::kMaxBlobBytes, back, error)) {
        std::fprintf(stderr, "kit consumer: %s\n", error.c_str());
        return 1;
    }
    const int32_t status = zrv_validate(back.data(), (uint32_t)back.size());
    if (back.size() != blob.size() || status != ZRV_OK) {
        std::fprintf(stderr, "kit consumer: %zu bytes back, status %s\n", back.size(), zrv_status_name(status));
        return 1;
    }
    std::printf("kit consumer: ok (%u-byte blob, %s)\n", blob.size(), zrv_status_name(status));
    return 0;
}
