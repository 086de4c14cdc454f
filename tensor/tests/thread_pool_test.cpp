// The kernel thread pool's loops: every index runs exactly once whatever the split,
// errors reach the caller, and loops nested in loops or posted from several threads at
// once all complete.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/PoolJob.hpp"
#include "tensor/parallel/PoolWalk.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace tensor {
namespace {

// Runs one loop flavour over [0, count), recording how often each index ran.
using Loop = void (*)(size_t count, std::vector<std::atomic<int>>& hits);

void rangeLoop(size_t count, std::vector<std::atomic<int>>& hits) {
    parallel_for(count, 3, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    });
}

void itemLoop(size_t count, std::vector<std::atomic<int>>& hits) {
    parallel_for_each(count, [&](size_t i) { hits[i].fetch_add(1); });
}

struct LoopCase {
    const char* name;
    Loop loop;
};

const LoopCase kLoops[] = {{"parallel_for", &rangeLoop}, {"parallel_for_each", &itemLoop}};

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
    for (const LoopCase& loop : kLoops) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1001}}) {
            std::vector<std::atomic<int>> hits(count);
            loop.loop(count, hits);
            for (size_t i = 0; i < count; ++i) {
                ASSERT_EQ(hits[i].load(), 1) << loop.name << " count " << count << " index " << i;
            }
        }
    }
}

TEST(ThreadPool, ItemErrorReachesCallerAndOtherItemsStillRun) {
    std::vector<std::atomic<int>> hits(200);
    EXPECT_THROW(parallel_for_each(hits.size(),
                                   [&](size_t i) {
                                       hits[i].fetch_add(1);
                                       if (i == 57) throw std::runtime_error("item 57");
                                   }),
                 std::runtime_error);
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(ThreadPool, NestedAndConcurrentLoopsComplete) {
    constexpr size_t kOuter = 16;
    constexpr size_t kInner = 50;
    constexpr int kCallers = 3;
    constexpr int kRounds = 200;
    std::vector<std::thread> callers;
    std::vector<int> totals(kCallers, 0);
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::atomic<int>> hits(kOuter * kInner);
                parallel_for_each(kOuter, [&](size_t outer) {
                    parallel_for_each(kInner, [&](size_t inner) { hits[outer * kInner + inner].fetch_add(1); });
                });
                int sum = 0;
                for (auto& h : hits) sum += h.load() == 1 ? 1 : 0;
                if (sum == static_cast<int>(kOuter * kInner)) ++totals[static_cast<size_t>(c)];
            }
        });
    }
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c) EXPECT_EQ(totals[static_cast<size_t>(c)], kRounds) << "caller " << c;
}

// Inside a walk every loop still runs each index once, whatever its size, a loop nested in a
// loop's chunk included; an error reaches the walking thread and the walk goes on.
TEST(ThreadPool, LoopsOnAWalkRunEachIndexOnceAndPassErrorsOn) {
    const detail::PoolWalk walk;
    EXPECT_EQ(walk.open(), parallel_thread_count() > 1);
    for (int round = 0; round < 50; ++round) {
        for (const LoopCase& loop : kLoops) {
            for (size_t count : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1001}}) {
                std::vector<std::atomic<int>> hits(count);
                loop.loop(count, hits);
                for (size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(hits[i].load(), 1) << loop.name << " count " << count << " index " << i;
                }
            }
        }
        std::vector<std::atomic<int>> nested(16 * 40);
        parallel_for_each(16, [&](size_t outer) {
            parallel_for(40, 3, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) nested[outer * 40 + i].fetch_add(1);
            });
        });
        for (size_t i = 0; i < nested.size(); ++i) ASSERT_EQ(nested[i].load(), 1) << "nested " << i;
        EXPECT_THROW(parallel_for_each(30,
                                       [&](size_t i) {
                                           if (i == 11) throw std::runtime_error("item 11");
                                       }),
                     std::runtime_error);
    }
}

// A second thread that walks while one does (or that only queues its loops) gets its loops done.
TEST(ThreadPool, AWalkAndOtherThreadsLoopsAllComplete) {
    constexpr int kRounds = 300;
    std::vector<int> complete(3, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::optional<detail::PoolWalk> walk;
                if (t < 2) walk.emplace();
                std::vector<std::atomic<int>> hits(257);
                rangeLoop(hits.size(), hits);
                itemLoop(hits.size(), hits);
                bool all = true;
                for (auto& h : hits) all = all && h.load() == 2;
                if (all) ++complete[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 3; ++t) EXPECT_EQ(complete[static_cast<size_t>(t)], kRounds) << "thread " << t;
}

// Walks opened and closed back to back, with pauses longer than the workers' idle polling between
// loops (so they leave the walk while it is open, or after it closed, and the next loop has to
// bring them back), inside an evaluation's burst and outside every one (workers parked): every
// loop runs each index once, an error in a chunk reaches the walking thread, and nothing hangs.
TEST(ThreadPool, WalksClosedWhileWorkersLeaveKeepEveryLoopWhole) {
    struct Case {
        const char* name;
        bool burst;
        std::chrono::microseconds pause;  // between loops and between walks
    };
    const Case cases[] = {
        {"back to back in a burst", true, std::chrono::microseconds{0}},
        {"workers leave between loops in a burst", true, std::chrono::microseconds{600}},
        {"back to back, workers parked", false, std::chrono::microseconds{0}},
        {"workers parked between loops", false, std::chrono::microseconds{600}},
    };
    for (const Case& c : cases) {
        const int rounds = c.pause.count() == 0 ? 2000 : 150;
        int whole = 0;
        int errorsSeen = 0;
        for (int round = 0; round < rounds; ++round) {
            std::optional<detail::ParallelBurst> burst;
            if (c.burst) burst.emplace();
            const detail::PoolWalk walk;
            bool all = true;
            for (int loop = 0; loop < 1 + round % 3; ++loop) {
                if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
                std::vector<std::atomic<int>> hits(static_cast<size_t>(5 + (round * 7 + loop) % 90));
                if (loop % 2 == 0) {
                    itemLoop(hits.size(), hits);
                } else {
                    rangeLoop(hits.size(), hits);
                }
                for (auto& h : hits) all = all && h.load() == 1;
            }
            if (round % 5 == 0) {
                try {
                    parallel_for_each(24, [](size_t i) {
                        if (i == 23) throw std::runtime_error("last item");
                    });
                } catch (const std::runtime_error&) {
                    ++errorsSeen;
                }
            }
            if (all) ++whole;
        }
        EXPECT_EQ(whole, rounds) << c.name;
        EXPECT_EQ(errorsSeen, (rounds + 4) / 5) << c.name;
    }
}

// A walk's loops get the pool's workers, also when the workers were parked or had left the walk
// for want of loops: the first item holds until another thread has taken one (or a generous
// deadline passes), which only a worker that joined the walk can do.
TEST(ThreadPool, AWalksLoopsAreSharedWithWorkersAfterTheyLeftOrParked) {
    if (parallel_thread_count() < 2) GTEST_SKIP() << "needs a pool thread";
    struct Case {
        const char* name;
        bool burst;
        std::chrono::microseconds pause;
    };
    const Case cases[] = {
        {"first loop of a walk in a burst", true, std::chrono::microseconds{0}},
        {"after the workers left the walk", true, std::chrono::microseconds{2000}},
        {"workers parked outside every burst", false, std::chrono::microseconds{2000}},
    };
    for (const Case& c : cases) {
        std::optional<detail::ParallelBurst> burst;
        if (c.burst) burst.emplace();
        const detail::PoolWalk walk;
        ASSERT_TRUE(walk.open()) << c.name;
        for (int loop = 0; loop < 3; ++loop) {
            std::this_thread::sleep_for(c.pause);
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<bool> helped{false};
            parallel_for_each(8, [&](size_t i) {
                if (std::this_thread::get_id() != caller) helped.store(true);
                if (i != 0) return;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!helped.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            });
            EXPECT_TRUE(helped.load()) << c.name << ", loop " << loop;
        }
    }
}

// A helper reports its hand-off delay only when it starts a chunk: one that comes after the
// caller took every chunk waited for nothing, and counting its late arrival would make handing
// work over look dearer than it is (the kernels would then cut their work into ever fewer tasks).
TEST(ThreadPool, HelperReportsHandoffOnlyWhenItStartsAChunk) {
    struct Case {
        const char* name;
        size_t chunks;
        size_t takenByCaller;  // chunks the caller runs before the helper comes
        bool reported;
    };
    const Case cases[] = {
        {"every chunk taken", 2, 2, false},
        {"one chunk left", 2, 1, true},
        {"single-chunk job taken", 1, 1, false},
    };
    for (const Case& c : cases) {
        size_t ran = 0;
        const std::function<void(size_t, size_t)> body = [&](size_t begin, size_t end) { ran += end - begin; };
        detail::PoolJob job;
        job.body = &body;
        job.count = c.chunks;
        job.chunk = 1;
        job.chunks = c.chunks;
        job.posted = detail::PoolJob::Clock::now() - std::chrono::milliseconds(5);
        job.next.store(c.takenByCaller);
        job.finished.store(c.takenByCaller);
        detail::HandoffAverage handoff;
        job.work(&handoff);
        EXPECT_EQ(ran, c.chunks - c.takenByCaller) << c.name;
        if (c.reported) {
            EXPECT_GE(handoff.nanoseconds(), 5'000'000) << c.name;
        } else {
            EXPECT_EQ(handoff.nanoseconds(), 0) << c.name;
        }
    }
}

// The pool takes as many threads as the process may run on, not as many as the machine has: a
// process confined to two processors (taskset, a cpuset) that started a worker per machine core
// would have its workers take turns and poll against each other. The check runs in a fresh
// process, whose pool is created after its affinity is set.
TEST(ThreadPool, TakesAsManyThreadsAsTheProcessMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors to confine the process to";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_set_t two;
            CPU_ZERO(&two);
            int taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &two);
                    ++taken;
                }
            }
            if (sched_setaffinity(0, sizeof(two), &two) != 0) std::exit(3);
            std::exit(parallel_thread_count() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tensor
