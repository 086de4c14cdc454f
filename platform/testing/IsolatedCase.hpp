// Running one hostile-input test case in a forked child under an address-space limit and a
// watchdog, so that an unbounded read fails the case instead of the machine and a read that
// blocks fails it instead of hanging the suite. The child reports a short outcome text through a
// pipe; the parent waits at most the timeout and kills a child that is still running.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {

struct IsolatedOutcome {
    bool finished = false;  // false: the watchdog killed the child
    bool crashed = false;   // the child ended by a signal or without a report
    std::string text;       // what the child's body returned
};

// The address-space limit has no effect under AddressSanitizer, which reserves terabytes of
// address space up front; there the watchdog and the body's own checks remain.
inline bool isolatedCaseLimitsMemory() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

// The process's mapped address space now, from /proc/self/statm (0 when it cannot be read).
inline std::uint64_t isolatedCaseMappedBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long long pages = 0;
    const int fields = std::fscanf(statm, "%llu", &pages);
    std::fclose(statm);
    return fields == 1 ? pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Runs `body` in a forked child whose address space may grow by at most `headroomBytes` beyond
// what it had mapped at the fork (when limits apply), and returns its text, or a finished = false
// outcome when it runs past `timeout`.
inline IsolatedOutcome runIsolatedCase(const std::function<std::string()>& body, std::uint64_t headroomBytes,
                                       std::chrono::milliseconds timeout) {
    int report[2];
    if (::pipe(report) != 0) return {true, true, "pipe failed"};
    const pid_t child = ::fork();
    if (child < 0) return {true, true, "fork failed"};
    if (child == 0) {
        ::close(report[0]);
        if (isolatedCaseLimitsMemory()) {
            const std::uint64_t bytes = isolatedCaseMappedBytes() + headroomBytes;
            const rlimit limit{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        std::string text;
        try {
            text = body();
        } catch (const std::exception& error) {
            text = std::string("uncaught: ") + error.what();
        } catch (...) {
            text = "uncaught exception";
        }
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(report[1], text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::close(report[0]);
        return {false, false, "still running after the watchdog's timeout"};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    const bool crashed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (crashed) text = "the child ended abnormally (status " + std::to_string(status) + "): " + text;
    return {true, crashed, text};
}

}  // namespace corvane
