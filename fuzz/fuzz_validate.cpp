// zrv_validate on arbitrary bytes and lengths. The input is the blob; it is
// copied into a heap block of exactly its length, so a read of even one byte
// past `length` is an AddressSanitizer report. A second call sees the same
// bytes with total_size set to the length, which takes most mutated inputs
// past the header tests into the sections.
//
// Checked besides memory safety: the status is one validation may return,
// the blob is never written, a repeated call gives the same status, a null
// blob gives 1, and a blob that passes obeys every bound the other exports
// rely on.
#include "fuzz_common.h"

namespace {

int32_t validate_exact(const uint8_t *bytes, size_t size) {
    zfuzz::Block blob(bytes, size);
    const uint32_t length = (uint32_t)size;
    const int32_t status = zrv_validate(blob.p, length);
    ZF_CHECK(zfuzz::validation_status(status));
    ZF_CHECK(size == 0 || std::memcmp(blob.p, bytes, size) == 0);
    ZF_CHECK(zrv_validate(blob.p, length) == status);
    if (status == ZRV_OK) zfuzz::check_accepted_blob(blob.p, length);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xffffffffu) return 0;
    ZF_CHECK(zrv_validate(nullptr, (uint32_t)size) == ZRV_ERR_HEADER);
    validate_exact(data, size);
    if (size >= 12 && zfuzz::rd32(data + 8) != (uint32_t)size) {
        zfuzz::Block patched(data, size);
        zfuzz::wr32(patched.p + 8, (uint32_t)size);
        validate_exact(patched.p, size);
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    return zfuzz::mutate(data, size, max_size, seed, 0);
}
