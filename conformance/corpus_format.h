/*
 * Conformance corpus file format, shared by gen_corpus.cpp (writer) and
 * host.c (reader). Every number is a little-endian uint32.
 *
 *   file   := "ZRVCORP1" pool_count item* call_count call*
 *   item   := len byte[len]                      (shared input bytes: rigs, poses)
 *   call   := op label_len char[label_len] buf_count buf* scalar_count uint32*
 *   buf    := kind shift body
 *     ZC_NULL    body := (nothing)               a null pointer
 *     ZC_INLINE  body := len byte[len]           input bytes
 *     ZC_POOL    body := index len patch_count (offset value)*
 *                       the pool item's first min(len, item len) bytes, zero
 *                       bytes after them, then each patch stores one uint32
 *     ZC_OUT     body := len                     output, prefilled with sentinels
 *     ZC_ALIAS   body := target offset len       pointer into an earlier buffer
 *
 * `shift` (0..15) is the pointer's distance from a 16-byte boundary. The host
 * surrounds every buffer with ZC_MARGIN sentinel bytes on both sides and hashes
 * the whole region after the call.
 *
 * Buffers and scalars per op, in argument order:
 *   ZC_ABI          -
 *   ZC_VALIDATE     blob                                        | length
 *   ZC_POSE         blob pose bones                             | length flags bones_capacity
 *   ZC_EVALUATE     blob pose bones verts                       | length flags bones_capacity verts_capacity
 *   ZC_TO_PART      matrix input output                         | count
 *   ZC_WEB_TARGET   blob bones fixed_matrix origin previous out | length bones_capacity selector mirror
 *   ZC_WEB_SEGMENT  start_base end_base from to points_out      | piece_index piece_count
 */
#ifndef ZORAVEL_CORPUS_FORMAT_H
#define ZORAVEL_CORPUS_FORMAT_H

#define ZC_MAGIC "ZRVCORP1"
#define ZC_MARGIN 64
#define ZC_SENTINEL 0xA5
#define ZC_MAX_BUFS 6
#define ZC_MAX_SCALARS 4

enum {
    ZC_ABI = 0,
    ZC_VALIDATE = 1,
    ZC_POSE = 2,
    ZC_EVALUATE = 3,
    ZC_TO_PART = 4,
    ZC_WEB_TARGET = 5,
    ZC_WEB_SEGMENT = 6,
    ZC_OP_COUNT = 7
};

enum { ZC_NULL = 0, ZC_INLINE = 1, ZC_POOL = 2, ZC_OUT = 3, ZC_ALIAS = 4 };

#endif
