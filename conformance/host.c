/*
 * Conformance host: loads a build of the library at run time, as a real host
 * does (dlopen/dlsym or LoadLibraryA/GetProcAddress), replays a corpus of
 * calls written by gen_corpus, and prints digests over every status and every
 * byte of every buffer, including the sentinel margins around each one.
 *
 *   conformance_host LIBRARY CORPUS            digests and a status summary
 *   conformance_host LIBRARY CORPUS --dump     one line per call, canonical bits
 *   conformance_host LIBRARY CORPUS --dump-raw one line per call, raw bits
 *   conformance_host LIBRARY CORPUS --expect   also checks the status of every
 *                                              call labelled "expect STATUS ..."
 *                                              (the broken-blob corpus); exit 1
 *                                              on any other status
 *
 * Two digests: "raw" hashes every byte as returned; "canonical" first replaces
 * every NaN word inside the call's buffers by one quiet NaN pattern. A NaN's
 * bits are the one thing the targets leave open: when two caller NaNs meet in
 * one operation (zrv_to_part passes them through) x86 keeps the payload of
 * whichever operand the compiler put first, and a NaN computed from other
 * values (infinity minus infinity in an overflowing pose) is 0xFFC00000 on
 * x86 and 0x7FC00000 on AArch64. So only the raw digests of one compiler at
 * one setting on one architecture are comparable; the canonical digest must
 * agree across all builds.
 *
 * C99, one source for Linux and Windows; it reads the corpus through the
 * kit's whole-file reader (file_io_c.h).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define ZORAVEL_STATIC_DECLS
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "corpus_format.h"
#include "file_io_c.h"
#include "zoravel.h"

static const char *const op_names[ZC_OP_COUNT] = {"abi",     "validate",   "pose",       "evaluate",
                                                  "to_part", "web_target", "web_segment"};
static const uint32_t op_bufs[ZC_OP_COUNT] = {0, 1, 3, 4, 3, 6, 5};
static const uint32_t op_scalars[ZC_OP_COUNT] = {0, 1, 3, 4, 1, 4, 2};

static void die(const char *what, const char *detail) {
    fprintf(stderr, "conformance_host: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    exit(2);
}

/* ------------------------------------------------------------------------ */
/* Loading the library.                                                      */

typedef struct {
    zrv_abi_fn abi;
    zrv_validate_fn validate;
    zrv_pose_fn pose;
    zrv_evaluate_fn evaluate;
    zrv_to_part_fn to_part;
    zrv_web_target_fn web_target;
    zrv_web_segment_fn web_segment;
} Api;

#if defined(_WIN32)
typedef HMODULE Lib;
static Lib open_library(const char *path) {
    Lib h = LoadLibraryA(path);
    if (!h) {
        char msg[64];
        sprintf(msg, "LoadLibraryA failed, error %lu", (unsigned long)GetLastError());
        die(msg, path);
    }
    return h;
}
static void symbol(Lib h, const char *name, void *fn_slot, size_t size) {
    FARPROC p = GetProcAddress(h, name);
    if (!p) die("missing export", name);
    memcpy(fn_slot, &p, size);
}
#else
typedef void *Lib;
static Lib open_library(const char *path) {
    Lib h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) die("dlopen failed", dlerror());
    return h;
}
static void symbol(Lib h, const char *name, void *fn_slot, size_t size) {
    void *p = dlsym(h, name);
    if (!p) die("missing export", name);
    memcpy(fn_slot, &p, size); /* POSIX: object and function pointers convert */
}
#endif

#define LOAD(api, h, field, name) symbol(h, name, &(api).field, sizeof((api).field))

static Api load_api(const char *path) {
    Api api;
    Lib h = open_library(path);
    LOAD(api, h, abi, "zrv_abi");
    LOAD(api, h, validate, "zrv_validate");
    LOAD(api, h, pose, "zrv_pose");
    LOAD(api, h, evaluate, "zrv_evaluate");
    LOAD(api, h, to_part, "zrv_to_part");
    LOAD(api, h, web_target, "zrv_web_target");
    LOAD(api, h, web_segment, "zrv_web_segment");
    return api;
}

/* ------------------------------------------------------------------------ */
/* Reading the corpus.                                                       */

typedef struct {
    const uint8_t *p, *end;
} Reader;

static uint32_t rd_u32(Reader *r) {
    uint32_t v;
    if (r->end - r->p < 4) die("corpus truncated", NULL);
    v = (uint32_t)r->p[0] | (uint32_t)r->p[1] << 8 | (uint32_t)r->p[2] << 16 | (uint32_t)r->p[3] << 24;
    r->p += 4;
    return v;
}

static const uint8_t *rd_bytes(Reader *r, uint32_t n) {
    const uint8_t *p = r->p;
    if ((uint64_t)(r->end - r->p) < n) die("corpus truncated", NULL);
    r->p += n;
    return p;
}

typedef struct {
    uint32_t len;
    const uint8_t *data;
} Item;

/* The corpus through the kit's whole-file reader: a regular file of at most
 * 1 GiB, sized before it is read. */
static uint8_t *read_corpus(const char *path, size_t *size) {
    unsigned char *data;
    char error[512];
    if (!zkit_read_file(path, (uint64_t)1 << 30, &data, size, error, sizeof error)) die("cannot read corpus", error);
    return data;
}

/* ------------------------------------------------------------------------ */
/* Digests: 64-bit FNV-1a.                                                   */

#define FNV_BASIS 0xCBF29CE484222325ull
#define FNV_PRIME 0x100000001B3ull

static uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) h = (h ^ p[i]) * FNV_PRIME;
    return h;
}

static uint64_t fnv_u32(uint64_t h, uint32_t v) {
    uint8_t b[4];
    b[0] = (uint8_t)v, b[1] = (uint8_t)(v >> 8), b[2] = (uint8_t)(v >> 16), b[3] = (uint8_t)(v >> 24);
    return fnv(h, b, 4);
}

static void hex64(uint64_t v, char out[17]) {
    int i;
    for (i = 15; i >= 0; --i, v >>= 4) out[i] = "0123456789abcdef"[v & 15];
    out[16] = 0;
}

/* ------------------------------------------------------------------------ */
/* Buffers: every pointer the library gets sits inside a region with         */
/* ZC_MARGIN sentinel bytes on both sides.                                   */

typedef struct {
    uint32_t kind, shift, len;
    uint8_t *alloc;  /* owned allocation, or NULL */
    uint8_t *p;      /* what the library gets */
    int written_to;  /* an output or the target of an alias */
} Buf;

static void place(Buf *b) {
    size_t region = (size_t)b->len + 2 * ZC_MARGIN;
    uintptr_t base;
    b->alloc = (uint8_t *)malloc(region + 32);
    if (!b->alloc) die("out of memory", NULL);
    base = ((uintptr_t)b->alloc + 15) & ~(uintptr_t)15;
    b->p = (uint8_t *)base + ZC_MARGIN + b->shift;
    memset(b->p - ZC_MARGIN, ZC_SENTINEL, region);
}

static void read_buf(Reader *r, const Item *pool, uint32_t pool_count, Buf *bufs, uint32_t i) {
    Buf *b = &bufs[i];
    uint32_t n, k;
    memset(b, 0, sizeof *b);
    b->kind = rd_u32(r);
    b->shift = rd_u32(r);
    if (b->shift > 15) die("bad buffer shift", NULL);
    switch (b->kind) {
    case ZC_NULL:
        break;
    case ZC_INLINE:
        b->len = rd_u32(r);
        place(b);
        memcpy(b->p, rd_bytes(r, b->len), b->len);
        break;
    case ZC_POOL: {
        uint32_t index = rd_u32(r);
        const Item *item;
        if (index >= pool_count) die("bad pool index", NULL);
        item = &pool[index];
        b->len = rd_u32(r);
        place(b);
        memset(b->p, 0, b->len);
        memcpy(b->p, item->data, b->len < item->len ? b->len : item->len);
        n = rd_u32(r);
        for (k = 0; k < n; ++k) {
            uint32_t at = rd_u32(r), v = rd_u32(r);
            if (b->len < 4 || at > b->len - 4) die("patch outside its buffer", NULL);
            b->p[at] = (uint8_t)v, b->p[at + 1] = (uint8_t)(v >> 8);
            b->p[at + 2] = (uint8_t)(v >> 16), b->p[at + 3] = (uint8_t)(v >> 24);
        }
        break;
    }
    case ZC_OUT:
        b->len = rd_u32(r);
        b->written_to = 1;
        place(b);
        break;
    case ZC_ALIAS: {
        uint32_t target = rd_u32(r), offset = rd_u32(r);
        b->len = rd_u32(r);
        if (target >= i || bufs[target].alloc == NULL || offset > bufs[target].len ||
            b->len > bufs[target].len - offset)
            die("bad alias", NULL);
        b->p = bufs[target].p + offset;
        bufs[target].written_to = 1;
        break;
    }
    default:
        die("bad buffer kind", NULL);
    }
}

/* ------------------------------------------------------------------------ */
/* One call.                                                                 */

static uint32_t run(const Api *api, uint32_t op, Buf *b, const uint32_t *s) {
    int32_t st = 0;
    switch (op) {
    case ZC_ABI:
        return api->abi();
    case ZC_VALIDATE:
        st = api->validate(b[0].p, s[0]);
        break;
    case ZC_POSE:
        st = api->pose(b[0].p, s[0], (const float *)b[1].p, (int32_t)s[1], (float *)b[2].p, s[2]);
        break;
    case ZC_EVALUATE:
        st = api->evaluate(b[0].p, s[0], (const float *)b[1].p, (int32_t)s[1], (float *)b[2].p, s[2],
                           (float *)b[3].p, s[3]);
        break;
    case ZC_TO_PART:
        st = api->to_part((const float *)b[0].p, (const float *)b[1].p, s[0], (float *)b[2].p);
        break;
    case ZC_WEB_TARGET:
        st = api->web_target(b[0].p, s[0], (const float *)b[1].p, s[1], (int32_t)s[2],
                             (const FixedMatrix3 *)b[2].p, (const IntVec3 *)b[3].p,
                             (const IntVec3 *)b[4].p, s[3], (IntVec3 *)b[5].p);
        break;
    case ZC_WEB_SEGMENT:
        st = api->web_segment((const IntVec3 *)b[0].p, (const IntVec3 *)b[1].p, (const IntVec3 *)b[2].p,
                              (const IntVec3 *)b[3].p, s[0], s[1], (int32_t *)b[4].p);
        break;
    }
    return (uint32_t)st;
}

/* A buffer's NaN words become one pattern in the canonical view. */
static void canonicalise(uint8_t *p, uint32_t len) {
    uint32_t k;
    for (k = 0; k + 4 <= len; k += 4) {
        uint32_t w = (uint32_t)p[k] | (uint32_t)p[k + 1] << 8 | (uint32_t)p[k + 2] << 16 |
                     (uint32_t)p[k + 3] << 24;
        if ((w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu) != 0)
            p[k] = 0, p[k + 1] = 0, p[k + 2] = 0xC0, p[k + 3] = 0x7F;
    }
}

static void dump_region(FILE *out, const uint8_t *p, size_t n) {
    size_t k;
    for (k = 0; k + 4 <= n; k += 4)
        fprintf(out, " %02x%02x%02x%02x", p[k + 3], p[k + 2], p[k + 1], p[k]);
    for (; k < n; ++k) fprintf(out, " %02x", p[k]);
}

/* One line per call: status, label, then each buffer: inputs as a hash of
 * their region, outputs (and buffers written through an alias) word by word,
 * margins included. */
static void dump_call(uint32_t c, uint32_t op, uint32_t status, const uint8_t *label, uint32_t label_len,
                      const Buf *bufs, uint32_t nbuf) {
    uint32_t k;
    char hex[17];
    printf("call %u %s status %u [%.*s]", c, op_names[op], status, (int)label_len, (const char *)label);
    for (k = 0; k < nbuf; ++k) {
        const Buf *b = &bufs[k];
        if (b->kind == ZC_NULL) {
            printf(" | b%u null", k);
        } else if (b->alloc == NULL) {
            printf(" | b%u alias", k);
        } else if (!b->written_to) {
            hex64(fnv(FNV_BASIS, b->p - ZC_MARGIN, (size_t)b->len + 2 * ZC_MARGIN), hex);
            printf(" | b%u in %u fnv %s", k, b->len, hex);
        } else {
            printf(" | b%u out %u :", k, b->len);
            dump_region(stdout, b->p - ZC_MARGIN, (size_t)b->len + 2 * ZC_MARGIN);
        }
    }
    printf("\n");
}

int main(int argc, char **argv) {
    const char *lib_path, *corpus_path;
    int dump = 0; /* 1 canonical, 2 raw */
    int expect = 0;
    uint32_t expected_calls = 0, expected_wrong = 0;
    Api api;
    uint8_t *data;
    size_t size;
    Reader r;
    Item *pool;
    uint32_t pool_count, call_count, c, k;
    uint64_t raw = FNV_BASIS, canon = FNV_BASIS, corpus_hash;
    uint32_t counts[ZC_OP_COUNT][26];
    char hex[17];

    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: conformance_host LIBRARY CORPUS [--dump|--dump-raw|--expect]\n");
        return 2;
    }
    lib_path = argv[1];
    corpus_path = argv[2];
    if (argc == 4) {
        if (strcmp(argv[3], "--dump") == 0) dump = 1;
        else if (strcmp(argv[3], "--dump-raw") == 0) dump = 2;
        else if (strcmp(argv[3], "--expect") == 0) expect = 1;
        else die("unknown option", argv[3]);
    }
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    memset(counts, 0, sizeof counts);

    api = load_api(lib_path);
    data = read_corpus(corpus_path, &size);
    corpus_hash = fnv(FNV_BASIS, data, size);
    r.p = data;
    r.end = data + size;
    if (memcmp(rd_bytes(&r, 8), ZC_MAGIC, 8) != 0) die("not a corpus file", corpus_path);
    pool_count = rd_u32(&r);
    pool = (Item *)calloc(pool_count ? pool_count : 1, sizeof *pool);
    if (!pool) die("out of memory", NULL);
    for (k = 0; k < pool_count; ++k) {
        pool[k].len = rd_u32(&r);
        pool[k].data = rd_bytes(&r, pool[k].len);
    }
    call_count = rd_u32(&r);

    for (c = 0; c < call_count; ++c) {
        Buf bufs[ZC_MAX_BUFS];
        uint32_t scalars[ZC_MAX_SCALARS] = {0, 0, 0, 0};
        uint32_t op = rd_u32(&r), label_len, nbuf, nscalar, status;
        const uint8_t *label;
        if (op >= ZC_OP_COUNT) die("bad op", NULL);
        label_len = rd_u32(&r);
        label = rd_bytes(&r, label_len);
        nbuf = rd_u32(&r);
        if (nbuf != op_bufs[op]) die("wrong buffer count", op_names[op]);
        for (k = 0; k < nbuf; ++k) read_buf(&r, pool, pool_count, bufs, k);
        nscalar = rd_u32(&r);
        if (nscalar != op_scalars[op]) die("wrong scalar count", op_names[op]);
        for (k = 0; k < nscalar; ++k) scalars[k] = rd_u32(&r);
        /* A blob's length never exceeds the bytes behind the pointer. */
        if ((op == ZC_VALIDATE || op == ZC_POSE || op == ZC_EVALUATE || op == ZC_WEB_TARGET) &&
            bufs[0].p != NULL && scalars[0] > bufs[0].len)
            die("blob length beyond its buffer", NULL);

        status = run(&api, op, bufs, scalars);
        if (op != ZC_ABI) ++counts[op][status < 25 ? status : 25];
        if (expect && label_len > 7 && memcmp(label, "expect ", 7) == 0) {
            const uint32_t want = (uint32_t)strtoul((const char *)label + 7, NULL, 10);
            ++expected_calls;
            if (status != want) {
                ++expected_wrong;
                fprintf(stderr, "conformance_host: call %u (%s, %.*s) returned %u\n", c, op_names[op],
                        (int)label_len, (const char *)label, status);
            }
        }

        raw = fnv_u32(fnv_u32(raw, op), status);
        for (k = 0; k < nbuf; ++k)
            if (bufs[k].alloc != NULL) /* skip null pointers and aliases into other buffers */
                raw = fnv(raw, bufs[k].p - ZC_MARGIN, (size_t)bufs[k].len + 2 * ZC_MARGIN);
        if (dump == 2) dump_call(c, op, status, label, label_len, bufs, nbuf);

        for (k = 0; k < nbuf; ++k)
            if (bufs[k].alloc != NULL) canonicalise(bufs[k].p, bufs[k].len);
        canon = fnv_u32(fnv_u32(canon, op), status);
        for (k = 0; k < nbuf; ++k)
            if (bufs[k].alloc != NULL)
                canon = fnv(canon, bufs[k].p - ZC_MARGIN, (size_t)bufs[k].len + 2 * ZC_MARGIN);
        if (dump == 1) dump_call(c, op, status, label, label_len, bufs, nbuf);

        for (k = 0; k < nbuf; ++k) free(bufs[k].alloc);
    }
    if (r.p != r.end) die("trailing bytes after the last call", NULL);

    if (!dump) {
        printf("corpus_calls %u\n", call_count);
        printf("corpus_bytes %lu\n", (unsigned long)size);
        hex64(corpus_hash, hex);
        printf("corpus_fnv %s\n", hex);
        hex64(canon, hex);
        printf("canonical %s\n", hex);
        hex64(raw, hex);
        printf("raw %s\n", hex);
        for (k = 1; k < ZC_OP_COUNT; ++k) {
            uint32_t s;
            printf("statuses %s", op_names[k]);
            for (s = 0; s < 26; ++s)
                if (counts[k][s]) printf(" %u:%u", s, counts[k][s]);
            printf("\n");
        }
    }
    if (expect) printf("expected statuses: %u calls checked, %u wrong\n", expected_calls, expected_wrong);
    free(pool);
    free(data);
    return expected_wrong == 0 ? 0 : 1;
}
