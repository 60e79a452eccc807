/*
 * file_io_c.h - zkit::read_file (file_io.h) for host programs written in C.
 *
 * Same rules: the path must name a regular file of at most max_bytes bytes,
 * checked before a byte is read, and the file is read in one sized read.
 */
#ifndef ZORAVEL_KIT_FILE_IO_C_H
#define ZORAVEL_KIT_FILE_IO_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the file at `path` into a new malloc'd block.
 * Writes: on success *data (free it with free(); non-null even for an empty
 *        file) and *size; on failure *data = NULL, *size = 0 and a one-line
 *        reason, starting with the path, into error[0 .. error_size-1]
 *        (always terminated when error_size > 0).
 * Returns 1 on success, 0 on failure. */
int zkit_read_file(const char *path, uint64_t max_bytes, unsigned char **data, size_t *size,
                   char *error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
