// Record-level diagnostics for rig blobs: where a blob breaks the format's
// rules, not only which rule. Host-side, written independently of the
// library's validator (it walks the same rules in the same order), so that
// `zrv check` can name the record, the field, the value and the limit, and
// the tests can hold the two against each other: the first defect found here
// must carry the status zrv_validate returns.
#ifndef ZORAVEL_KIT_RIG_DIAGNOSTICS_H
#define ZORAVEL_KIT_RIG_DIAGNOSTICS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zkit {

struct Defect {
    int32_t status;       // the status code of the broken rule (1..14, 18, 19)
    std::string where;    // record and field, e.g. "vertex 12"
    std::string message;  // what was found and the limit, e.g. "weights of records 4..5 sum to 0.5, outside [0.9999, 1.0001]"
};

// Reads the first `length` bytes at `blob` (nothing outside them) and lists
// the defects in the order the rules are tested. With `all` false it stops at
// the first; with `all` true it goes on past every defect after which the
// later records can still be read safely, and stops where they cannot (a bad
// header, counts or a section outside the blob end the walk).
// Returns an empty list for a valid blob.
std::vector<Defect> diagnose(const uint8_t *blob, uint32_t length, bool all);

// One line: "status 11 ZRV_ERR_WEIGHT_SUM: vertex 3: weights ...".
std::string describe(const Defect &d);

}  // namespace zkit

#endif
