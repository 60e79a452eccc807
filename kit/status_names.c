/*
 * Maps a status number to its constant's name and a one-line meaning through one table whose row
 * index is the status value, so ZRV_OK sits in row 0 and ZRV_ERR_WEB_RANGE in row 24. Both lookups
 * share the same bounds check and fall back to a fixed string for any number outside the table.
 */
#include "status_names.h"

/* Row k describes status k, so the table must follow the codes' numeric order with no gaps; a row
   inserted out of place shifts every later name and meaning by one. */
static const struct {
    const char *name;
    const char *meaning;
} kStatus[] = {
    {"ZRV_OK", "success"},
    {"ZRV_ERR_HEADER", "unusable header or arguments"},
    {"ZRV_ERR_COUNTS", "counts out of range"},
    {"ZRV_ERR_SECTION_BOUNDS", "a section does not fit inside the blob"},
    {"ZRV_ERR_SOURCE_REST", "a source rest position is not finite"},
    {"ZRV_ERR_BONE_LINK", "bone parent or source joint out of range"},
    {"ZRV_ERR_BONE_MATRIX", "a bone matrix value is not finite"},
    {"ZRV_ERR_BIND_DETERMINANT", "the inverse bind rotation's determinant is outside [0.9, 1.1]"},
    {"ZRV_ERR_WEIGHT_RANGE", "a vertex's weight range is empty or outside the weights"},
    {"ZRV_ERR_VERTEX_VALUE", "a vertex position or normal is not finite"},
    {"ZRV_ERR_WEIGHT_VALUE", "a weight's bone or value is out of range"},
    {"ZRV_ERR_WEIGHT_SUM", "a vertex's weights sum to less than 0.9999 or more than 1.0001"},
    {"ZRV_ERR_PART_LIST", "a part's index list is too long or outside the blob"},
    {"ZRV_ERR_PART_INDEX", "a part refers to a missing vertex"},
    {"ZRV_ERR_TRIANGLE_INDEX", "a triangle refers to a missing vertex"},
    {"ZRV_ERR_POSE_ARGS", "missing or too small pose input or output"},
    {"ZRV_ERR_POSE_VALUE", "a source pose value is not finite"},
    {"ZRV_ERR_OUTPUT_VALUE", "a skinned output value is not finite"},
    {"ZRV_ERR_SOURCE_SCALE", "source scale not finite or outside [0.05, 8]"},
    {"ZRV_ERR_V3_LAYOUT", "version-3 layout violated"},
    {"ZRV_ERR_WEB_ARGS", "missing argument, bad mirror flag or bone array too small"},
    {"ZRV_ERR_WEB_SELECTOR", "joint selector not 5, 6, 10 or 11"},
    {"ZRV_ERR_WEB_ANCHOR_BONE", "not exactly one bone driven by the selected source joint"},
    {"ZRV_ERR_WEB_ANCHOR_MATRIX", "the anchor bone's matrix is not finite"},
    {"ZRV_ERR_WEB_RANGE", "the anchor falls outside the integer range"},
};

/* The count comes from the table itself (25 rows, codes 0 to 24), so appending a row widens the
   accepted range with no other edit; the int32_t cast keeps the comparison with the signed status
   signed. */
#define STATUS_COUNT ((int32_t)(sizeof kStatus / sizeof kStatus[0]))

const char *zrv_status_name(int32_t status) {
    /* Negative numbers are checked before indexing; for example, status 25 or -1 both give
       "unknown". */
    return status >= 0 && status < STATUS_COUNT ? kStatus[status].name : "unknown";
}

const char *zrv_status_meaning(int32_t status) {
    return status >= 0 && status < STATUS_COUNT ? kStatus[status].meaning : "unknown status";
}
