/*
 * Runs a callback in a forked child process under CPU, address-space and core-dump limits, and
 * collects the bytes it returns through a pipe. The parent creates the pipe, flushes stdio and
 * forks. The child resets its signal handlers, silences its output, applies the limits, runs the
 * work (or the out-of-memory fallback), writes the result and calls _exit. The parent reads until
 * end of file, a wall-clock deadline or an output cap, kills the child on overrun, reaps it, and
 * turns its exit status or signal into a phrase.
 */
#include "child_process.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zimport {
namespace {

// AddressSanitizer's shadow memory reserves terabytes of address space, so
// the address-space limit is left off in sanitized builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

// Loops over partial writes and retries on EINTR; a zero-byte write or any other error returns
// false.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w, n -= (size_t)w;
    }
    return true;
}

// Uses the monotonic clock so that changes to the system clock cannot move the deadline.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The child: default signal actions (a crash ends it, whatever handlers the
// parent's sanitizers or fuzzer installed), limits, no output on the
// terminal, the result on `fd`, then _exit (no exit handlers run twice).
[[noreturn]] void child(int fd, const std::function<std::vector<uint8_t>()> &work,
                        const std::function<std::vector<uint8_t>()> &on_oom, const ChildLimits &limits) {
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGXCPU, SIGPIPE}) signal(sig, SIG_DFL);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1), dup2(null, 2);
    // The soft limit raises SIGXCPU and the hard limit one second later raises SIGKILL; with 60,
    // that is at 60 s and 61 s.
    rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    if (kLimitAddressSpace) {
        rlimit mem{limits.memory_bytes, limits.memory_bytes};
        setrlimit(RLIMIT_AS, &mem);
    }
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    std::vector<uint8_t> out;
    try {
        out = work();
    } catch (const std::bad_alloc &) {
        out = on_oom();
    }
    // Exit status 3 means the result could not be fully written, which the parent reports as
    // "stopped with status 3".
    _exit(write_all(fd, out.data(), out.size()) ? 0 : 3);
}

}  // namespace

bool run_in_child(const std::function<std::vector<uint8_t>()> &work,
                  const std::function<std::vector<uint8_t>()> &on_out_of_memory, const ChildLimits &limits,
                  std::vector<uint8_t> &out, std::string &problem) {
    out.clear();
    problem.clear();
    int fds[2];
    if (pipe(fds) != 0) {
        problem = "could not start (no pipe)";
        return false;
    }
    // Flushing before the fork keeps buffered output from being copied into the child and printed
    // twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]), close(fds[1]);
        problem = "could not start (no process)";
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], work, on_out_of_memory, limits);
    }
    // The parent closes its copy of the write end so that read returns 0 once the child's end
    // closes.
    close(fds[1]);
    const double deadline = now() + limits.wall_seconds;
    // This 64 KiB buffer is shared by every call made on the same thread.
    static thread_local uint8_t buf[1 << 16];
    for (;;) {
        const double left = deadline - now();
        if (left <= 0) {
            problem = "took more than " + std::to_string(limits.wall_seconds) + " s and was stopped";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Adding 1 ms keeps the timeout above zero near the deadline; for example, 0.4 ms left
        // truncates to 0 and becomes 1.
        const int r = poll(&p, 1, (int)(left * 1000) + 1);
        if (r <= 0) continue;  // interrupted or timed out: the deadline decides
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The cap is checked before appending, so out never exceeds output_bytes; 1 << 30 is
        // reported as 1024 MB.
        if (out.size() + (size_t)n > limits.output_bytes) {
            problem = "sent more than " + std::to_string(limits.output_bytes >> 20) + " MB";
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    close(fds[0]);
    // The child is killed only when the parent stopped early; otherwise it has already finished
    // writing.
    if (!problem.empty()) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // SIGKILL counts as running out of time here because the parent's own kill only happens when
    // problem is already set, so this SIGKILL comes from the hard CPU limit.
    if (problem.empty() && WIFSIGNALED(status))
        problem = WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL
                      ? "ran out of time (" + std::to_string(limits.cpu_seconds) + " s of CPU) and was stopped"
                      : "crashed on this file (signal " + std::to_string(WTERMSIG(status)) + ")";
    if (problem.empty() && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        problem = "stopped with status " + std::to_string(WEXITSTATUS(status));
    // Any failure discards the partial output, so callers never see truncated data.
    if (!problem.empty()) out.clear();
    return problem.empty();
}

}  // namespace zimport
