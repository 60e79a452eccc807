/* A library the audit must refuse: the seven exports, no import, but a
 * counter in writable data (.bss) and a table in .data. The library_audit
 * negative control checks that the audit names them. */
#include <stdint.h>

#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

static uint32_t calls;
static uint32_t table[4] = {1, 2, 3, 4};

static int32_t count(void) { return (int32_t)(table[++calls & 3] += calls); }

EXPORT uint32_t zrv_abi(void) { return (uint32_t)count(); }
EXPORT int32_t zrv_validate(void) { return count(); }
EXPORT int32_t zrv_pose(void) { return count(); }
EXPORT int32_t zrv_evaluate(void) { return count(); }
EXPORT int32_t zrv_to_part(void) { return count(); }
EXPORT int32_t zrv_web_target(void) { return count(); }
EXPORT int32_t zrv_web_segment(void) { return count(); }
