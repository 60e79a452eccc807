// Helpers shared by the web-line tests: IntVec3 comparison and printing for
// gtest, component access, and the sentinel every integer output starts with.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>

#include "test_support.h"
#include "zoravel.h"

// gtest finds these through argument-dependent lookup, so they live in the
// global namespace beside IntVec3.
inline bool operator==(const IntVec3 &a, const IntVec3 &b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
inline void PrintTo(const IntVec3 &v, std::ostream *os) {
    *os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

namespace zweb {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// What an output holds before a call that must not write it.
constexpr int32_t kWord = (int32_t)ztest::kSentinel;
constexpr IntVec3 kSentinel = {kWord, kWord, kWord};
constexpr int32_t kSentinel6[6] = {kWord, kWord, kWord, kWord, kWord, kWord};

inline int32_t comp(const IntVec3 &v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }
inline void set_comp(IntVec3 &v, int k, int32_t x) { (k == 0 ? v.x : k == 1 ? v.y : v.z) = x; }

}  // namespace zweb
