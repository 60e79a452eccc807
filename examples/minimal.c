/* minimal.c - a complete Zoravel host in C99, to copy and start from.
 *
 * Loads the library at run time, reads a rig blob from a file, poses and
 * skins it with the source skeleton at rest and then with the root moved,
 * puts one part into its own frame, moves a web anchor to the right hand and
 * cuts a web line into pieces, printing what each call returned.
 *
 *   Linux:   cc -std=c99 -Iinclude examples/minimal.c -ldl -o minimal
 *            ./minimal rig.zrv build/linux/libzoravel.so
 *   Windows: x86_64-w64-mingw32-gcc -std=c99 -Iinclude examples/minimal.c -o minimal.exe
 *            minimal.exe rig.zrv zoravel.dll
 *
 * A rig blob to try: build/linux/zoravel_demo --write-rig rig.zrv (the
 * demo's sample character), or one made with zrv import.
 */
#define ZORAVEL_STATIC_DECLS /* the exports are called through pointers only */
#include <zoravel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define DEFAULT_LIBRARY "zoravel.dll"
#else
#include <dlfcn.h>
#define DEFAULT_LIBRARY "libzoravel.so.2"
#endif

/* The exports this program calls, resolved by name. */
typedef struct {
    zrv_abi_fn abi;
    zrv_evaluate_fn evaluate;
    zrv_to_part_fn to_part;
    zrv_web_target_fn web_target;
    zrv_web_segment_fn web_segment;
} Zoravel;

/* Resolves one export into *fn (a function pointer of any type). */
static int find(void *library, const char *name, void *fn, size_t fn_size) {
#ifdef _WIN32
    FARPROC p = GetProcAddress((HMODULE)library, name);
#else
    void *p = dlsym(library, name);
#endif
    if (p == NULL || sizeof p != fn_size) return 0;
    memcpy(fn, &p, fn_size); /* object and function pointers have the same size on these systems */
    return 1;
}

static int load_library(const char *path, Zoravel *z) {
#ifdef _WIN32
    void *library = (void *)LoadLibraryA(path);
#else
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (library == NULL) return 0;
    return find(library, "zrv_abi", &z->abi, sizeof z->abi) &&
           find(library, "zrv_evaluate", &z->evaluate, sizeof z->evaluate) &&
           find(library, "zrv_to_part", &z->to_part, sizeof z->to_part) &&
           find(library, "zrv_web_target", &z->web_target, sizeof z->web_target) &&
           find(library, "zrv_web_segment", &z->web_segment, sizeof z->web_segment);
}

/* Blob fields are little-endian and may sit at any byte offset. */
static uint32_t u32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static float f32(const unsigned char *p) {
    uint32_t bits = u32(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

/* Reads a rig blob: the first words of the header are checked against the
 * file before memory is taken for the rest. Returns a malloc'd blob or NULL. */
static unsigned char *read_blob(const char *path, uint32_t *size) {
    unsigned char head[12], *blob = NULL;
    long length = -1;
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    rewind(f);
    if (length >= (long)ZRV_HEADER_SIZE_V2 && fread(head, 1, sizeof head, f) == sizeof head &&
        memcmp(head, ZRV_MAGIC, 4) == 0 && u32(head + 8) == (uint32_t)length) {
        blob = (unsigned char *)malloc((size_t)length);
        if (blob != NULL) memcpy(blob, head, sizeof head);
        if (blob != NULL && fread(blob + sizeof head, 1, (size_t)length - sizeof head, f) != (size_t)length - sizeof head) {
            free(blob);
            blob = NULL;
        }
    }
    fclose(f);
    *size = (uint32_t)length;
    return blob;
}

/* Index of the bone that source joint `joint` drives, or -1. */
static int bone_of_joint(const unsigned char *blob, uint32_t bone_count, int32_t joint) {
    const unsigned char *bones = blob + u32(blob + offsetof(RigHeader, bones_offset));
    uint32_t b;
    for (b = 0; b < bone_count; ++b)
        if ((int32_t)u32(bones + ZRV_BONE_RECORD_SIZE * b + offsetof(BoneRecord, source_joint)) == joint)
            return (int)b;
    return -1;
}

int main(int argc, char **argv) {
    static const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const char *library = argc > 2 ? argv[2] : DEFAULT_LIBRARY;
    const int32_t hand = 5; /* source joint 5, the right hand: a part and a web anchor */
    Zoravel z;
    unsigned char *blob;
    uint32_t size, bone_count, vertex_count, count, i;
    float pose[ZRV_SOURCE_POSE_FLOATS], *bones, *verts, *part_in, *part_out;
    const float *part_matrix;
    const unsigned char *part;
    FixedMatrix3 fixed = {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}}; /* 4096 fixed units per world unit */
    IntVec3 origin = {0, 0, 0}, anchor = {0, 0, 0}, line_end;
    int32_t st, failed = 0, j, bone;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: minimal RIG [LIBRARY]\n");
        return 2;
    }
    if (!load_library(library, &z)) {
        fprintf(stderr, "minimal: %s: cannot load the library or find its exports\n", library);
        return 2;
    }
    printf("library %s: interface revision 0x%X\n", library, (unsigned)z.abi());
    blob = read_blob(argv[1], &size);
    if (blob == NULL) {
        fprintf(stderr, "minimal: %s: not a readable rig blob\n", argv[1]);
        return 2;
    }

    /* Array sizes come from the header: 12 floats per bone, 6 per vertex. */
    bone_count = u32(blob + offsetof(RigHeader, bone_count));
    vertex_count = u32(blob + offsetof(RigHeader, vertex_count));
    bones = (float *)malloc(12 * sizeof(float) * (bone_count ? bone_count : 1));
    verts = (float *)malloc(6 * sizeof(float) * (vertex_count ? vertex_count : 1));
    if (bones == NULL || verts == NULL) return 2;

    /* The source skeleton at rest: every joint unrotated, standing where the
     * blob's source_rest puts it. */
    for (j = 0; j < ZRV_SOURCE_JOINTS; ++j) {
        float *m = pose + 12 * j;
        const unsigned char *rest = blob + offsetof(RigHeader, source_rest) + 12 * j;
        memcpy(m, identity, sizeof identity);
        m[3] = f32(rest);
        m[7] = f32(rest + 4);
        m[11] = f32(rest + 8);
    }
    st = z.evaluate(blob, size, pose, 0, bones, 12 * bone_count, verts, 6 * vertex_count);
    printf("zrv_evaluate (at rest): %d; vertex 0 at %.4f %.4f %.4f\n", st, verts[0], verts[1], verts[2]);
    failed |= st;
    pose[3] += 0.5f; /* joint 0, the root, half a unit along x */
    st = z.evaluate(blob, size, pose, 0, bones, 12 * bone_count, verts, 6 * vertex_count);
    printf("zrv_evaluate (root moved): %d; vertex 0 at %.4f %.4f %.4f\n", st, verts[0], verts[1], verts[2]);
    failed |= st;

    /* One part in its own frame: part 5 belongs to source joint 5 (parts 0..17
     * to joints 0..17 in both versions), its frame is the matrix of the bone
     * that joint drives. Gather its vertices through its PartRecord. */
    if (st == ZRV_OK) {
        part = blob + u32(blob + offsetof(RigHeader, parts_offset)) + ZRV_PART_RECORD_SIZE * (uint32_t)hand;
        count = u32(part + offsetof(PartRecord, index_count));
        part_in = (float *)malloc(6 * sizeof(float) * (count ? count : 1));
        part_out = (float *)malloc(6 * sizeof(float) * (count ? count : 1));
        if (part_in == NULL || part_out == NULL) return 2;
        for (i = 0; i < count; ++i) {
            uint32_t v = u32(blob + u32(part + offsetof(PartRecord, indices_offset)) + 4 * i);
            memcpy(part_in + 6 * i, verts + 6 * v, 6 * sizeof(float));
        }
        bone = bone_of_joint(blob, bone_count, hand);
        part_matrix = bone >= 0 ? bones + 12 * bone : identity;
        st = z.to_part(part_matrix, part_in, count, part_out);
        printf("zrv_to_part (part %d, %u vertices): %d", hand, (unsigned)count, st);
        if (st == ZRV_OK && count > 0)
            printf("; first vertex at %.4f %.4f %.4f in the part's frame", part_out[0], part_out[1], part_out[2]);
        printf("\n");
        failed |= st;
        free(part_in);
        free(part_out);
    }

    /* The web anchor closes 1/16 of its gap to the hand per call; pass the
     * last anchor back in each time. */
    for (i = 0; i < 3 && st == ZRV_OK; ++i) {
        st = z.web_target(blob, size, bones, 12 * bone_count, hand, &fixed, &origin, &anchor, 0, &anchor);
        printf("zrv_web_target (call %u): %d; anchor %d %d %d\n", (unsigned)i + 1, st, anchor.x, anchor.y, anchor.z);
    }
    failed |= st;

    /* A web line from the anchor to a point two units above it, in 4 pieces. */
    line_end = anchor;
    line_end.y += 2 * 4096;
    for (i = 0; i < 4 && st == ZRV_OK; ++i) {
        int32_t points[6];
        st = z.web_segment(&anchor, &anchor, &anchor, &line_end, i, 4, points);
        printf("zrv_web_segment (piece %u of 4): %d", (unsigned)i, st);
        if (st == ZRV_OK)
            printf("; %d %d %d -> %d %d %d", points[0], points[1], points[2], points[3], points[4], points[5]);
        printf("\n");
    }
    failed |= st;

    free(bones);
    free(verts);
    free(blob);
    printf(failed ? "some call returned a non-zero status\n" : "every call returned 0\n");
    return failed ? 1 : 0;
}
