// Test support: a body run in a child process, for checks of process-wide state (a claim made once
// per process) that each need a process of their own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace corvane::v41runnertest {

// The child's exit status: the body's result, or 99 when the child did not exit normally.
inline int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 99;
    return WEXITSTATUS(status);
}

}  // namespace corvane::v41runnertest
