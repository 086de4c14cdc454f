/*
 * Pins down the resources that coded reads share: the staging budget's arithmetic, the slot pools,
 * the decode worker pool and the statistics counters. Sizes are compared with exact byte figures,
 * and refused configurations by their whole error text, which errorText returns in place of the
 * exception, or "no error" when nothing was thrown. The threaded tests steer the order of events
 * with atomics and with jobs that block or sleep, so that a batch is caught half done. A batch
 * handed to run captures the test's locals by reference, which holds only because run returns
 * after its last job has ended.
 */
#include <gtest/gtest.h>

#include "weight-coding/tests/ErrorText.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/concurrency/ThreadRegistry.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {
namespace {

using testing::errorText;

// The expected sizes are built from the linked library's own context size, so they follow a change
// of that library; the literal figures apply to one version only. With a context of 95992 bytes, 4
// large slots take 16777216 bytes, 3 small ones 1032192 and 4 workers 4 * 161528 = 646112,
// together 18455520.
TEST(CodedStagingBudgetTest, FiguresFollowTheLinkedDecodingContext) {
    const std::uint64_t context = corvane_zstd_dctx_size();
    EXPECT_EQ(CodedStagingBudget::decodingContextBytes(), context);
    EXPECT_EQ(CodedStagingBudget::decodeWorkerBytes(), context + 65536);
    const CodedStagingBudget budget{4, 3, 4};
    EXPECT_EQ(budget.statedBytes(), 4u * 4194304 + 3u * 344064 + 4u * (context + 65536));
    if (corvane_zstd_version() == 10504) {
        EXPECT_EQ(context, 95992u);
        EXPECT_EQ(budget.statedBytes(), 18455520u);
    }
    // A budget that cannot be stated gives no value instead of a wrapped number: a negative count
    // is refused, and INT64_MAX slots of 4194304 bytes would overflow 64 bits.
    EXPECT_EQ((CodedStagingBudget{-1, 3, 4}.statedBytes()), std::nullopt);
    EXPECT_EQ((CodedStagingBudget{INT64_MAX, 3, 4}.statedBytes()), std::nullopt);
}

// Half the cores, rounded down but at least one worker: 1, 2 and 3 cores all give 1, and 12 give
// 6. The two budgets differ in their slot counts alone.
TEST(CodedStagingBudgetTest, StandardAndCompactBudgetsHalveThePerformanceCores) {
    for (const auto& [cores, workers] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 1}, {3, 1}, {12, 6}}) {
        EXPECT_EQ(CodedStagingBudget::standard(cores), (CodedStagingBudget{4, 3, workers})) << cores;
        EXPECT_EQ(CodedStagingBudget::compact(cores), (CodedStagingBudget{2, 2, workers})) << cores;
    }
    EXPECT_GE(CodedStagingBudget::performanceCores(), 1);
}

// Both slot counts must be positive. The message repeats both, so a zero in either place shows
// which path lacks its slot.
TEST(CodedDecodeResourcesTest, RefusesABudgetWithoutSlotsBeforeMakingAnything) {
    EXPECT_EQ(errorText([] {
                  CodedDecodeResources(CodedStagingBudget{0, 3, 1}, QoSClass::utility);
              }),
              "coded read configuration: a coded run needs at least one staging slot per path, got 0 deterministic and "
              "3 expert");
    EXPECT_EQ(errorText([] {
                  CodedDecodeResources(CodedStagingBudget{1, 0, 1}, QoSClass::utility);
              }),
              "coded read configuration: a coded run needs at least one staging slot per path, got 1 deterministic and "
              "0 expert");
}

// The stated figure must equal what is really allocated, so a change to a slot size or to a
// worker's working memory has to reach both the budget and the pools.
TEST(CodedDecodeResourcesTest, AllocatesWhatTheBudgetStates) {
    CodedDecodeResources resources(CodedStagingBudget{2, 3, 2}, QoSClass::userInitiated);
    EXPECT_EQ(resources.deterministicStaging()->slotCount(), 2);
    EXPECT_EQ(resources.deterministicStaging()->slotBytes(), 4194304u);
    EXPECT_EQ(resources.expertStaging()->slotCount(), 3);
    EXPECT_EQ(resources.expertStaging()->slotBytes(), 344064u);
    EXPECT_EQ(resources.decodePool()->workerCount(), 2);
    EXPECT_EQ(resources.allocatedBytes(), resources.budget().statedBytes());
}

// The argument 4 gives 8 and 10 gives 10, so a small argument is raised to 8. The limit itself is
// a permitted count: 0 and maximum + 1 fail, maximum does not. The expected texts use the running
// machine's limit, as it may differ between hosts.
TEST(CodedDecodePoolTest, WorkerCountIsBounded) {
    EXPECT_EQ(CodedDecodePool::maximumWorkers(4), 8);
    EXPECT_EQ(CodedDecodePool::maximumWorkers(10), 10);
    const std::int64_t maximum = CodedDecodePool::maximumWorkers();
    EXPECT_EQ(errorText([] { CodedDecodePool(0, QoSClass::utility); }),
              "coded read configuration: decode workers 0 is outside 1..." + std::to_string(maximum));
    EXPECT_EQ(errorText([maximum] { CodedDecodePool(maximum + 1, QoSClass::utility); }),
              "coded read configuration: decode workers " + std::to_string(maximum + 1) + " is outside 1..." +
                  std::to_string(maximum));
    EXPECT_EQ(errorText([maximum] { CodedDecodePool(maximum, QoSClass::utility); }), "no error");
}

// The smallest permitted slot is tried from both sides: 262671 bytes fail and 262672 pass.
TEST(CodedStagingPoolTest, SlotsMustHoldOneChunk) {
    EXPECT_EQ(errorText([] { CodedStagingPool(1, 262671); }),
              "coded read configuration: a 262671-byte staging slot is below the 262672 B one chunk can need");
    EXPECT_EQ(errorText([] { CodedStagingPool(0, 262672); }),
              "coded read configuration: a staging pool needs at least one slot");
    CodedStagingPool pool(2, 262672);
    EXPECT_EQ(pool.totalBytes(), 2u * 262672);
    // Slot 1 is the telling one: 262672 is 528 bytes past a multiple of 16384, so slots packed end
    // to end from an aligned base would leave it misaligned. The total above still counts only the
    // requested bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pool.slotMemory(1)) % 16384, 0u);
}

// Three slots leave one that was never handed out, so getting a back shows that the pool prefers
// the latest release to an untouched slot. Releasing b twice or naming slot 7 throws, and the
// final count of 2, b and the untouched slot, shows that the refused calls added nothing to the
// free list.
TEST(CodedStagingPoolTest, TakesTheMostRecentlyFreedSlotAndRefusesStrangers) {
    CodedStagingPool pool(3, 262672);
    const std::int64_t a = pool.acquire();
    const std::int64_t b = pool.acquire();
    EXPECT_NE(a, b);
    pool.release(a);
    EXPECT_EQ(pool.acquire(), a);
    pool.release(b);
    EXPECT_THROW(pool.release(b), std::logic_error);
    EXPECT_THROW(pool.release(7), std::logic_error);
    EXPECT_EQ(pool.freeSlots(), 2);
}

TEST(CodedStagingPoolTest, AcquireWaitsForARelease) {
    CodedStagingPool pool(1, 262672);
    const std::int64_t held = pool.acquire();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        const std::int64_t slot = pool.acquire();
        got = true;
        pool.release(slot);
    });
    // The yield only gives the waiter a chance to run. The check after it holds under any
    // scheduling, because the single slot is still held here and acquire cannot return.
    std::this_thread::yield();
    EXPECT_FALSE(got.load());
    pool.release(held);
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST(CodedDecodePoolTest, RunsBatchesOnNamedWorkers) {
    CodedDecodePool pool(3, QoSClass::utility);
    // An empty batch has no job whose end could wake the caller, so run must return by itself.
    pool.run({});
    std::mutex mutex;
    std::set<std::string> labels;
    std::vector<CodedDecodePool::Work> jobs;
    for (int i = 0; i < 30; ++i) {
        jobs.emplace_back([&](ZstdFrameDecoder& decoder) {
            EXPECT_NE(decoder.context(), nullptr);
            const auto label = ThreadRegistry::shared().currentLabel();
            std::lock_guard lock(mutex);
            // A thread missing from the registry adds a label that fails the prefix check below,
            // so it cannot go unnoticed.
            labels.insert(label.value_or("unregistered"));
        });
    }
    pool.run(std::move(jobs));
    for (const std::string& label : labels) EXPECT_EQ(label.rfind("corvane.coded.decode.", 0), 0u) << label;
    // Only labels that were seen are looked up, since a quick worker may take several jobs and
    // leave another with none. Matching the count against labels.size() shows that each seen label
    // has exactly one live record.
    std::size_t registered = 0;
    for (const ThreadRecord& record : ThreadRegistry::shared().snapshot()) {
        if (labels.count(record.label) != 0) {
            EXPECT_EQ(record.stackSize, 524288u) << record.label;
            ++registered;
        }
    }
    EXPECT_EQ(registered, labels.size());
    EXPECT_EQ(pool.workingBytes(), 3 * (corvane_zstd_dctx_size() + 65536));
}

// One worker runs the jobs one at a time, which settles which error comes first. The count of 3
// shows that a throwing job neither ends the worker nor drops the rest of its batch.
TEST(CodedDecodePoolTest, ABatchReportsItsFirstErrorAfterEveryJobEnded) {
    CodedDecodePool pool(1, QoSClass::utility);
    std::atomic<int> ran{0};
    std::vector<CodedDecodePool::Work> jobs;
    jobs.emplace_back([&](ZstdFrameDecoder&) {
        ++ran;
        throw std::runtime_error("first");
    });
    jobs.emplace_back([&](ZstdFrameDecoder&) {
        ++ran;
        throw std::runtime_error("second");
    });
    jobs.emplace_back([&](ZstdFrameDecoder&) { ++ran; });
    EXPECT_EQ(errorText([&] { pool.run(std::move(jobs)); }), "first");
    EXPECT_EQ(ran.load(), 3);
}

// Callers are woken while their last jobs run and then look for the end of their batch: each
// must still return only once every one of its jobs has ended, however long the last ones take
// and however the batches of several callers interleave.
TEST(CodedDecodePoolTest, EveryCallerReturnsOnlyAfterItsLastJobEnded) {
    struct Case {
        std::int64_t workers;
        int callers;
        int jobsPerBatch;
        std::chrono::microseconds lastJob;  // the duration of each batch's last job; the others are instant
    };
    // The last job's length is set against callerPollNanoseconds: none, three times, a quarter and
    // twice that interval, divided by 1000 for microseconds. The third case has more callers than
    // workers; in the fourth the only job of a batch is also its slow one.
    const Case cases[] = {
        {1, 1, 16, std::chrono::microseconds(0)},
        {1, 1, 2, std::chrono::microseconds(3 * CodedDecodePool::callerPollNanoseconds / 1000)},
        {2, 3, 5, std::chrono::microseconds(CodedDecodePool::callerPollNanoseconds / 1000 / 4)},
        {3, 2, 1, std::chrono::microseconds(2 * CodedDecodePool::callerPollNanoseconds / 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.callers) + " callers, " +
                     std::to_string(c.jobsPerBatch) + " jobs, last " + std::to_string(c.lastJob.count()) + " us");
        CodedDecodePool pool(c.workers, QoSClass::utility);
        std::vector<std::thread> callers;
        // One element per caller, sized before the threads start, so each thread writes only its
        // own and no lock is needed. They are read after the joins.
        std::vector<int> shortfalls(static_cast<std::size_t>(c.callers), 0);
        for (int caller = 0; caller < c.callers; ++caller) {
            callers.emplace_back([&, caller] {
                for (int batch = 0; batch < 3; ++batch) {
                    std::atomic<int> ended{0};
                    std::vector<CodedDecodePool::Work> jobs;
                    for (int job = 0; job < c.jobsPerBatch; ++job) {
                        const bool last = job == c.jobsPerBatch - 1;
                        jobs.emplace_back([&ended, last, &c](ZstdFrameDecoder&) {
                            // The sleep must come before the count. Counted first, a run that
                            // returned during the sleep would look complete; this way 4 of 5 jobs
                            // ended leaves a shortfall of 1.
                            if (last) std::this_thread::sleep_for(c.lastJob);
                            ended.fetch_add(1);
                        });
                    }
                    pool.run(std::move(jobs));
                    shortfalls[static_cast<std::size_t>(caller)] += c.jobsPerBatch - ended.load();
                }
            });
        }
        for (std::thread& thread : callers) thread.join();
        for (int shortfall : shortfalls) EXPECT_EQ(shortfall, 0);
    }
}

// The first job occupies the only worker, so the second is certain to be queued when shutdown
// begins. Shutdown needs a thread of its own because it waits for that first job, which ends only
// when this test sets release.
TEST(CodedDecodePoolTest, ShutdownFailsQueuedReadsAndRefusesLaterOnes) {
    CodedDecodePool pool(1, QoSClass::utility);
    std::atomic<bool> started{false}, release{false}, queuedRan{false};
    std::string batchError;
    std::thread reader([&] {
        std::vector<CodedDecodePool::Work> jobs;
        jobs.emplace_back([&](ZstdFrameDecoder&) {
            started = true;
            while (!release) std::this_thread::yield();
        });
        jobs.emplace_back([&](ZstdFrameDecoder&) { queuedRan = true; });
        batchError = errorText([&] { pool.run(std::move(jobs)); });
    });
    while (!started) std::this_thread::yield();
    std::thread stopper([&] { pool.shutdown(); });
    // Shutdown marks the pool finished before it waits for the running job.
    while (errorText([&] { pool.run({}); }) == "no error") std::this_thread::yield();
    // Release comes only after an empty run has been refused. Set earlier, it could free the
    // worker to take the second job before the pool was marked finished, and queuedRan would be
    // true.
    release = true;
    stopper.join();
    reader.join();
    EXPECT_EQ(batchError, "coded read configuration: the decode pool was shut down with this read queued");
    EXPECT_FALSE(queuedRan.load());
    EXPECT_EQ(errorText([&] { pool.run({}); }), "coded read configuration: the decode pool has been shut down");
    // A second shutdown must return without waiting or throwing.
    pool.shutdown();
}

// A drop of 5e-10 seconds counts as rounding and becomes 0.0, while a drop from 0.5 to 0.4 makes
// the whole delta absent. Integer counters get no such allowance: 9 chunks after 10 is enough.
TEST(CodedDecodeStatisticsTest, DeltaIsAbsentWhenACounterWentDown) {
    CodedDecodeStatistics::Snapshot earlier{100, 200, 3, 10, 1.5, 0.5, 2};
    CodedDecodeStatistics::Snapshot later{150, 260, 4, 12, 2.0, 0.5 - 5e-10, 3};
    const auto delta = later.delta(earlier);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(*delta, (CodedDecodeStatistics::Snapshot{50, 60, 1, 2, 0.5, 0.0, 1}));
    EXPECT_EQ(earlier.delta(earlier), CodedDecodeStatistics::Snapshot{});
    CodedDecodeStatistics::Snapshot fewerChunks = later;
    fewerChunks.chunksDecoded = 9;
    EXPECT_EQ(fewerChunks.delta(earlier), std::nullopt);
    CodedDecodeStatistics::Snapshot lessTime = later;
    lessTime.decodeWaitSeconds = 0.4;
    EXPECT_EQ(lessTime.delta(earlier), std::nullopt);
}

// The seven values all differ, so one read back into another's field would break the equality;
// 0.25 and 0.5 are exact in binary, which lets it be exact.
TEST(CodedDecodeStatisticsTest, RoundTripsThroughJSON) {
    const CodedDecodeStatistics::Snapshot snapshot{1, 2, 3, 4, 0.25, 0.5, 6};
    const nlohmann::json json = snapshot;
    EXPECT_EQ(json.at("groupDigestsVerified"), 6);
    EXPECT_EQ(json.get<CodedDecodeStatistics::Snapshot>(), snapshot);
}

}  // namespace
}  // namespace corvane
