// Words for messages: how far one name is from another, for "did you mean"
// suggestions (a map file's node names, zrv's subcommands).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace zimport {

// Edits (insertions, deletions, substitutions) from `a` to `b`.
inline size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace zimport
