// Running untrusted parsing in a child process (POSIX): limits on memory and
// CPU time, a wall-clock deadline, output collected through a pipe, and every
// way the child can end (signal, overrun, bad exit) told apart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zimport {

struct ChildLimits {
    uint64_t memory_bytes = 4ull << 30;  // address space (not enforced under AddressSanitizer)
    unsigned cpu_seconds = 60;
    unsigned wall_seconds = 90;
    size_t output_bytes = 1ull << 30;
};

// Runs `work` in a child with `limits`; its result comes back in `out`. A
// std::bad_alloc in the child comes back as `on_out_of_memory()`. False with
// `problem` (a phrase: "crashed (signal 11)", "ran out of time ...") when the
// child did not finish normally.
bool run_in_child(const std::function<std::vector<uint8_t>()> &work,
                  const std::function<std::vector<uint8_t>()> &on_out_of_memory, const ChildLimits &limits,
                  std::vector<uint8_t> &out, std::string &problem);

}  // namespace zimport
