#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "platform/concurrency/ThreadRunQueueWait.hpp"

namespace corvane {
namespace {

// A live thread's figure is there and never falls; a thread id that is not this process's, or is
// gone, has none.
TEST(ThreadRunQueueWait, LiveThreadsHaveAFigureThatNeverFallsAndOthersHaveNone) {
    const auto first = threadRunQueueNanoseconds(::gettid());
    if (!first) GTEST_SKIP() << "this kernel keeps no run-queue figures";
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    const auto second = threadRunQueueNanoseconds(::gettid());
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(*second, *first);

    pid_t ended = 0;
    std::thread([&] { ended = ::gettid(); }).join();
    EXPECT_FALSE(threadRunQueueNanoseconds(ended).has_value());
    EXPECT_FALSE(threadRunQueueNanoseconds(0).has_value());
    EXPECT_FALSE(threadRunQueueNanoseconds(-1).has_value());
}

}  // namespace
}  // namespace corvane
