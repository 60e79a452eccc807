/* A tiny C99 host built against an installed Zoravel: it links through the
 * installed package (CMake or pkg-config), includes only the public header and
 * calls a few exports whose results follow directly from their contracts. */
#include <stdio.h>
#include <string.h>

#include <zoravel.h>

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

int main(void) {
    static const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    static const float vertex[6] = {0.5f, -2.0f, 3.25f, 0.0f, 1.0f, 0.0f};
    float local[6] = {0};
    IntVec3 base = {0, 0, 0}, from = {0, 0, 0}, to = {10, -10, 4};
    int32_t points[6] = {0};
    /* Piece 1 of 4 of (10, -10, 4): 1/4 and 2/4 of the line, halves rounded
     * away from zero. */
    static const int32_t expected_points[6] = {3, -3, 1, 5, -5, 2};

    check(zrv_abi() == ZRV_ABI_REVISION, "zrv_abi is not the header's revision");
    check(zrv_validate(NULL, 0) == ZRV_ERR_HEADER, "a null blob is not rejected as a bad header");
    check(zrv_to_part(identity, vertex, 1, local) == ZRV_OK, "zrv_to_part failed on the identity");
    check(memcmp(local, vertex, sizeof vertex) == 0, "the identity part frame changed the vertex");
    check(zrv_web_segment(&base, &base, &from, &to, 1, 4, points) == ZRV_OK, "zrv_web_segment failed");
    check(memcmp(points, expected_points, sizeof points) == 0, "zrv_web_segment returned other points");

    if (failures) return 1;
    printf("consumer: ok (interface revision 0x%x)\n", (unsigned)zrv_abi());
    return 0;
}
