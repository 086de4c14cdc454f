// What the stream workers do when the process exits while a task still runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "tensor/core/Scheduler.hpp"
#include "tensor/tensor.hpp"

namespace tensor {
namespace {

// In a child process: a task that is running when the main thread calls exit writes "a" once it
// is done; the task queued behind it never starts. The child then exits with status 0.
[[noreturn]] void schedulerExitChild(int fd) {
    detail::Scheduler& scheduler = detail::Scheduler::instance();
    const Stream stream = new_stream(Device{Device::cpu});
    std::promise<void> started;
    std::future<void> running = started.get_future();
    scheduler.submit(stream, [fd, &started] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!::write(fd, "a", 1);
    });
    scheduler.submit(stream, [fd] { (void)!::write(fd, "b", 1); });
    running.wait();
    std::exit(0);
}

TEST(SchedulerExit, ExitWaitsForTheRunningTaskAndStartsNoOther) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        schedulerExitChild(fds[1]);
    }
    ::close(fds[1]);
    std::string written;
    char byte = 0;
    while (::read(fds[0], &byte, 1) == 1) written.push_back(byte);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(written, "a");
}

}  // namespace
}  // namespace tensor
