/*
 * Checks that cancelling a CancellationToken reaches its handlers, its copies, its children and
 * threads blocked in a wait. Copies share one state, while a parent's cancellation passes down to
 * its children and never back up. A handler stays attached while the registration returned by
 * onCancel is held. The blocking waits end by throwing CancellationError, which
 * holdsCancellationError can recognize in a stored exception.
 */
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/concurrency/DispatchGroup.hpp"
#include "platform/concurrency/Semaphore.hpp"
#include "platform/errors/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace corvane {
namespace {

TEST(CancellationToken, HandlersRunOnceOnCancel) {
    CancellationToken token;
    std::atomic<int> calls{0};
    // The registration has to be kept in a variable: dropping it would detach the handler before
    // cancel is called.
    auto registration = token.onCancel([&] { ++calls; });
    EXPECT_FALSE(token.isCancelled());
    EXPECT_NO_THROW(token.checkCancellation());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_THROW(token.checkCancellation(), CancellationError);
}

TEST(CancellationToken, HandlerRegisteredAfterCancelRunsAtOnce) {
    CancellationToken token;
    token.cancel();
    int calls = 0;
    auto registration = token.onCancel([&] { ++calls; });
    // The handler must have run before onCancel returned, as nothing else here would wait for it.
    EXPECT_EQ(calls, 1);
}

TEST(CancellationToken, ReleasedRegistrationDoesNotRun) {
    CancellationToken token;
    int calls = 0;
    auto registration = token.onCancel([&] { ++calls; });
    registration.reset();
    token.cancel();
    EXPECT_EQ(calls, 0);
}

TEST(CancellationToken, CopiesShareStateAndChildrenFollowParent) {
    CancellationToken parent;
    CancellationToken copy = parent;  // NOLINT(performance-unnecessary-copy-initialization): copies are under test
    CancellationToken child = parent.child();
    CancellationToken sibling = parent.child();
    // Comes before copy.cancel(), since after that the parent and child would be cancelled anyway
    // and the next two checks could not tell whether a child affects them.
    sibling.cancel();
    EXPECT_FALSE(parent.isCancelled()) << "a child does not cancel its parent";
    EXPECT_FALSE(child.isCancelled());
    copy.cancel();
    EXPECT_TRUE(parent.isCancelled());
    EXPECT_TRUE(child.isCancelled());
    EXPECT_EQ(copy, parent);
    // Both tokens are cancelled by now and still differ, so equality compares the shared state
    // they refer to, not the flag.
    EXPECT_FALSE(child == parent);
}

TEST(CancellationToken, ChildOfCancelledParentStartsCancelled) {
    CancellationToken parent;
    parent.cancel();
    EXPECT_TRUE(parent.child().isCancelled());
}

// Every cancellable wait must return promptly when the token is cancelled from another
// thread; each case blocks forever otherwise.
TEST(CancellationToken, CancellationWakesBlockedWaiters) {
    struct Case {
        const char* name;
        std::function<void(const CancellationToken&)> wait;  // returns only by throwing
    };
    Semaphore semaphore(0);
    DispatchGroup group;
    // With one entry open and the semaphore at zero, neither wait can finish by itself. The leave
    // at the end of the test balances this.
    group.enter();
    const Case cases[] = {
        {"semaphore", [&](const CancellationToken& t) { semaphore.wait(t); }},
        {"semaphore deadline",
         [&](const CancellationToken& t) {
             (void)semaphore.waitUntil(Semaphore::Clock::now() + std::chrono::hours(1), t);
         }},
        {"group", [&](const CancellationToken& t) { group.wait(t); }},
        {"sleep",
         [&](const CancellationToken& t) {
             // sleepFor reports an early end by returning false, so the case throws to keep to the
             // contract of Case::wait.
             if (!t.sleepFor(std::chrono::hours(1))) throw CancellationError();
         }},
    };
    for (const Case& c : cases) {
        CancellationToken token;
        auto waiter = std::async(std::launch::async, [&] {
            try {
                c.wait(token);
            } catch (const CancellationError&) {
                // True means that the wait ended by cancellation. A normal return gives false, and
                // another exception is stored in the future and rethrown by get().
                return true;
            }
            return false;
        });
        // Gives the waiter time to block first, so that cancel has a sleeping thread to wake. The
        // result does not depend on it: a wait that starts after the cancel must end as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token.cancel();
        EXPECT_TRUE(waiter.get()) << c.name;
    }
    group.leave();
}

TEST(CancellationError, IsDistinctFromOtherErrors) {
    EXPECT_TRUE(holdsCancellationError(std::make_exception_ptr(CancellationError())));
    EXPECT_FALSE(holdsCancellationError(std::make_exception_ptr(std::runtime_error("x"))));
    // A null exception_ptr must count as holding no error, because rethrowing one is undefined.
    EXPECT_FALSE(holdsCancellationError(nullptr));
    EXPECT_EQ(CancellationError(), CancellationError());
}

}  // namespace
}  // namespace corvane
