/*
 * Forks a child, detaches its mounts from the system, runs the callback there and carries the
 * outcome back through the exit status.
 */
#include "platform/volumes/PrivateMountNamespace.hpp"

#include <cerrno>
#include <csignal>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

// Exit status reserved for a refused namespace. Work that itself answers 125 exits with 1, so the
// parent cannot confuse the two.
constexpr int notPermitted = 125;

}  // namespace

// Work runs on a copy of the process, so changes it makes to memory never reach the caller; only
// the number does. An exception becomes 2.
std::optional<int> runInPrivateMountNamespace(const std::function<int()>& work, unsigned timeoutSeconds) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::alarm(timeoutSeconds);
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(notPermitted);
        // A new namespace inherits shared propagation, so without this step bind mounts could
        // spread back to the parent namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(notPermitted);
        int result = 1;
        try {
            result = work();
        } catch (...) {
            result = 2;
        }
        ::_exit(result == notPermitted ? 1 : result & 0x7F);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Covers the timeout too: the default action of SIGALRM ends the child.
    if (WIFSIGNALED(status)) return -1;
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == notPermitted) return std::nullopt;
    return WEXITSTATUS(status);
}

// Without MS_REC, mounts lying beneath the source are not carried along.
bool bindMount(const std::string& source, const std::string& target) {
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace corvane
