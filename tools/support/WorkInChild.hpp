// Runs a piece of a tool's work in a forked child and waits for it, so that what the work holds
// (a generator's arrays, say) never reaches the tool's own resident high-water mark or what the
// tool's later runs are admitted against. For a tool that has started no threads yet.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

namespace corvane::tools {

// True when the work returned in the child; its error is written to standard error as "<tool>: ...".
inline bool workInChild(const std::string& tool, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        try {
            work();
            std::cout.flush();
            ::_exit(0);
        } catch (const std::exception& error) {
            std::cerr << tool << ": " << error.what() << "\n";
            std::cerr.flush();
            ::_exit(1);
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace corvane::tools
