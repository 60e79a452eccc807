/* Host-side names and meanings of Zoravel status codes, for messages and logs.
 * Not part of the library (which reports nothing but the number). C and C++. */
#ifndef ZORAVEL_STATUS_NAMES_H
#define ZORAVEL_STATUS_NAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The constant's name, for example "ZRV_ERR_WEIGHT_SUM"; "unknown" otherwise. */
const char *zrv_status_name(int32_t status);

/* One line saying what went wrong for blob-taking exports; "unknown status"
 * otherwise. Codes 1 and 2 have their own meaning for zrv_to_part and
 * zrv_web_segment (bad arguments, result out of range). */
const char *zrv_status_meaning(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
