/*
 * Checks how a label is shortened to a kernel thread name, how a named thread enters and leaves
 * its registry, and how a QoS class turns into a nice value. The thread test runs a real thread
 * and compares what it sees from inside with the registry's record. The QoS table uses a fake
 * priority control, so its results do not depend on the rights of the user running it.
 */
#include "platform/concurrency/NamedThread.hpp"
#include "platform/concurrency/ThreadRegistry.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>
#include <fstream>
#include <future>
#include <map>
#include <string>

namespace corvane {
namespace {

// A Linux thread name holds 15 bytes and a terminator. One leading "corvane." is dropped first and
// the rest is then cut to 15 bytes.
TEST(KernelThreadName, ShortensLabels) {
    struct Case {
        std::string label;
        std::string expected;
    };
    // The prefix counts only at the start, with its dot, and once. In the row with the two-byte
    // character, that character would fill bytes 15 and 16, so the name ends after 14.
    const Case cases[] = {
        {"corvane.pager.read.3", "pager.read.3"},
        {"corvane.pager.dispatch", "pager.dispatch"},
        {"corvane.coded.decode.12", "coded.decode.12"},
        {"corvane.deterministic.readahead", "deterministic.r"},
        {"corvane.v41-expert-pool.3", "v41-expert-pool"},
        {"Qwen4 stream reader", "Qwen4 stream re"},
        {"dev.corvane.payload-flow", "dev.corvane.pay"},
        {"oxel.tavernicolan.corvane.run-trace-heartbeat", "oxel.tavernicol"},
        {"corvane.", ""},
        {"corvane", "corvane"},
        {"", ""},
        {"exactly15bytes!", "exactly15bytes!"},
        {"sixteen-bytes-xx", "sixteen-bytes-x"},
        // A two-byte character straddling the limit is left out whole.
        {"fourteen-bytes\xC3\xA9z", "fourteen-bytes"},
        {"corvane.corvane.x", "corvane.x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernelThreadName(c.label), c.expected) << c.label;
    }
}

// Asks the kernel itself through /proc, so the result does not rest on what the registry recorded.
// If the thread is gone the file can't be opened and the name is empty.
std::string kernelNameOf(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Stands in for a process that may lower priority but not raise it.
class RefusingRaisePriority final : public ThreadPriorityControl {
public:
    explicit RefusingRaisePriority(int base) : base_(base), nice_(base) {}
    int processNice() const override { return base_; }
    // One value stands for whichever thread is asked about, so the thread id is ignored.
    int threadNice(pid_t) const override { return nice_; }
    int setThreadNice(pid_t, int nice) override {
        // A lower nice value is a stronger priority. From 0, a request for -2 returns EPERM and
        // leaves 0 in place, while 4 is stored. The error is the return value and errno is not
        // touched.
        if (nice < nice_) return EPERM;
        nice_ = nice;
        return 0;
    }

private:
    int base_;
    int nice_;
};

TEST(NamedThread, RegistersFullLabelAndNamesKernelThread) {
    ThreadRegistry registry;
    // Two signals hold the thread still for inspection: `started` hands over its id once it has
    // looked at itself, and `release` keeps it alive while the test reads its record.
    std::promise<pid_t> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string seenKernelName;
    std::optional<std::string> seenLabel;
    std::size_t stackSeen = 0;

    ThreadOptions options("corvane.pager.read.3", 512 * 1024, QoSClass::utility);
    options.registry = &registry;
    // The body writes to the test's locals by reference. They are declared before the thread, so
    // they outlive it.
    NamedThread thread(std::move(options), [&] {
        seenKernelName = kernelNameOf(::gettid());
        seenLabel = registry.currentLabel();
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
            ::pthread_attr_getstacksize(&attributes, &stackSeen);
            ::pthread_attr_destroy(&attributes);
        }
        started.set_value(::gettid());
        released.wait();
    });
    const pid_t tid = started.get_future().get();
    auto record = registry.record(tid);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->label, "corvane.pager.read.3");
    EXPECT_EQ(record->kernelName, "pager.read.3");
    EXPECT_EQ(record->stackSize, 512u * 1024u);
    EXPECT_EQ(record->qos.requested, QoSClass::utility);
    // Lowering priority is always allowed.
    EXPECT_TRUE(record->qos.tookEffect);
    EXPECT_EQ(thread.label(), "corvane.pager.read.3");
    // This must come before the join: the body waits for it, and the join waits for the body.
    release.set_value();
    thread.join();

    EXPECT_EQ(seenKernelName, "pager.read.3");
    EXPECT_EQ(seenLabel, "corvane.pager.read.3");
    EXPECT_GE(stackSeen, 512u * 1024u);
    // The upper bound shows that the asked 512 KiB was used and not the far larger usual default.
    // The lower one leaves room for rounding up.
    EXPECT_LT(stackSeen, 1024u * 1024u);
    EXPECT_FALSE(registry.record(tid).has_value()) << "ended threads leave the registry";
    EXPECT_TRUE(registry.snapshot().empty());
}

TEST(NamedThread, DestructorJoins) {
    std::atomic<bool> ran{false};
    {
        // The inner block ends the thread's life before the check. As the destructor waits for the
        // body, the flag is set by then, and the body can't write to it after the test has
        // returned.
        NamedThread thread(ThreadOptions("corvane.test.join"), [&] { ran = true; });
    }
    EXPECT_TRUE(ran.load());
}

TEST(QoS, ReportsRequestedAgainstEffective) {
    struct Case {
        QoSClass qos;
        int base;
        int requested;
        bool tookEffect;
    };
    // The wanted nice value is the base plus the class's step, kept within -20 to 19. Background
    // adds 10, so from 15 it would be 25 and becomes 19; userInitiated takes 2 off, so from -19 it
    // would be -21 and becomes -20.
    const Case cases[] = {
        {QoSClass::background, 0, 10, true},
        {QoSClass::utility, 0, 4, true},
        {QoSClass::defaultClass, 0, 0, true},
        {QoSClass::userInitiated, 0, -2, false},  // raising is refused here
        {QoSClass::userInteractive, 0, -4, false},
        {QoSClass::background, 15, 19, true},        // clamped to the weakest level
        {QoSClass::userInitiated, -19, -20, false},  // clamped to the strongest level
    };
    for (const Case& c : cases) {
        RefusingRaisePriority control(c.base);
        const QoSOutcome outcome = applyQoS(c.qos, 1, control);
        EXPECT_EQ(outcome.requested, c.qos);
        EXPECT_EQ(outcome.requestedNice, c.requested) << qosClassName(c.qos);
        EXPECT_EQ(outcome.tookEffect, c.tookEffect) << qosClassName(c.qos);
        // After a refusal the thread still runs at the base value, and that is what must be
        // reported, not the wish.
        EXPECT_EQ(outcome.effectiveNice, c.tookEffect ? c.requested : c.base);
    }
}

TEST(QoS, ClassNames) {
    // The text for `defaultClass` is "default", a C++ keyword that can't name an enumerator.
    const std::map<QoSClass, std::string> names = {{QoSClass::userInteractive, "userInteractive"},
                                                   {QoSClass::userInitiated, "userInitiated"},
                                                   {QoSClass::defaultClass, "default"},
                                                   {QoSClass::utility, "utility"},
                                                   {QoSClass::background, "background"}};
    for (const auto& [qos, name] : names) EXPECT_EQ(qosClassName(qos), name);
}

}  // namespace
}  // namespace corvane
