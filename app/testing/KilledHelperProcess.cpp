/*
 * Starts this same test binary a second time as a child process and joins the two by a pipe. The
 * child finds the pipe's write end through an environment variable, writes one line to it and then
 * sleeps without end. The parent blocks on the read end until that line or end of file arrives,
 * then kills and reaps the child, so the kill falls at the moment the child chose.
 */
#include "app/testing/KilledHelperProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace {

// The write end of the pipe the helper speaks on, by descriptor number.
constexpr const char* helperSignalVariable = "CORVANE_KILL_HELPER_SIGNAL_FD";

}  // namespace

KilledHelperRun runHelperUntilItSpeaksThenKill(const std::string& helperTest,
                                               const std::vector<std::string>& variables) {
    // Only the read end gets close-on-exec: the child must inherit the write end under the same
    // number, which is passed to it as text.
    int channel[2];
    if (::pipe(channel) != 0) throw std::runtime_error("the helper's pipe could not be made");
    ::fcntl(channel[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> added = variables;
    std::string signal = helperSignalVariable;
    signal.append("=").append(std::to_string(channel[1]));
    added.push_back(std::move(signal));
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    // These pointers borrow the strings' own storage, so `added` must be complete by here and
    // outlive the spawn.
    for (std::string& variable : added) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + helperTest;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> arguments{program.data(), filter.data(), disabled.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    if (failed != 0) {
        ::close(channel[0]);
        throw std::runtime_error("the helper could not be started");
    }
    KilledHelperRun run;
    // A child that exits silently gives end of file and leaves `said` empty. That works because
    // the parent has closed its own write end; otherwise this read would block forever.
    char byte = 0;
    while (::read(channel[0], &byte, 1) == 1 && byte != '\n') run.said.push_back(byte);
    ::close(channel[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return run;
}

void sayToParentAndAwaitKill(std::string_view word) {
    const char* descriptor = std::getenv(helperSignalVariable);
    if (!descriptor) throw std::logic_error("not started as a kill test's helper: nobody to tell or to kill it");
    // The newline ends the parent's read loop, so "step" travels as "step\n" and arrives as
    // "step".
    const std::string line = std::string(word) + "\n";
    (void)!::write(std::atoi(descriptor), line.data(), line.size());
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace corvane::testing
