#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/ThreadRegistry.hpp"
#include "storage/pipeline/ReadDevice.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "storage/tests/pipeline/PatternFileSupport.hpp"

namespace corvane {
namespace {

// The threads a device started, as the registry lists them; a thread registers itself once it
// runs, so this waits (a while at most) for `expected` of them.
std::vector<ThreadRecord> readerThreads(std::size_t expected = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<ThreadRecord> found;
        for (const ThreadRecord& record : ThreadRegistry::shared().snapshot()) {
            if (record.label.starts_with("corvane.read.")) found.push_back(record);
        }
        if (found.size() >= expected || std::chrono::steady_clock::now() > until) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct DeviceCase {
    std::string name;
    std::function<std::unique_ptr<ReadDevice>()> make;
    std::size_t threads;
    friend void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }
};

class ReadDeviceThreads : public ::testing::TestWithParam<DeviceCase> {};

// The threads that start a device's next reads ask for the readers' class, and never end up below
// the process's own priority, whether or not the raise was permitted here.
TEST_P(ReadDeviceThreads, AskForTheReadersClassAndNeverRunBelowTheProcess) {
    ASSERT_TRUE(readerThreads().empty());
    std::unique_ptr<ReadDevice> device = GetParam().make();
    if (!device) GTEST_SKIP() << "no io_uring here";
    device->open([](const DeviceCompletion&) {});
    const std::vector<ThreadRecord> threads = readerThreads(GetParam().threads);
    ASSERT_EQ(threads.size(), GetParam().threads);
    EXPECT_LT(niceOffset(readerQoS), 0);
    const int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    for (const ThreadRecord& thread : threads) {
        EXPECT_EQ(thread.qos.requested, readerQoS) << thread.label;
        EXPECT_EQ(thread.qos.requestedNice, std::max(processNice + niceOffset(readerQoS), -20)) << thread.label;
        EXPECT_LE(thread.qos.effectiveNice, processNice) << thread.label;
        EXPECT_EQ(thread.qos.tookEffect, thread.qos.effectiveNice == thread.qos.requestedNice) << thread.label;
    }
    device->stop();
    device.reset();
    EXPECT_TRUE(readerThreads().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ReadDeviceThreads,
                         ::testing::Values(DeviceCase{"ring", [] { return makeRingReadDevice(4); }, 1},
                                           DeviceCase{"threads", [] { return makeThreadReadDevice(3); }, 3}),
                         [](const auto& info) { return info.param.name; });

// Reads started from several threads at once, and from the completion sink itself (where a device
// hands on completions), each complete exactly once with their bytes, before stop returns.
TEST_P(ReadDeviceThreads, ReadsStartedFromAnyThreadEachCompleteOnceWithTheirBytes) {
    TemporaryFolder folder{"corvane-read-device-starts-"};
    constexpr std::uint64_t readBytes = 4096;
    constexpr std::size_t starters = 4;
    constexpr std::size_t batches = 25;
    constexpr std::size_t batchReads = 3;
    constexpr std::size_t startedReads = starters * batches * batchReads;
    // Every read started by a thread has one follow-up, started from its completion.
    constexpr std::size_t totalReads = 2 * startedReads;
    const std::string path =
        ::corvane::testing::writePatternFile(folder, "weights.bin", readBytes * static_cast<std::uint64_t>(totalReads));
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    std::unique_ptr<ReadDevice> device = GetParam().make();
    if (!device) {
        ::close(descriptor);
        GTEST_SKIP() << "no io_uring here";
    }
    std::vector<std::byte> buffers(readBytes * totalReads);
    const auto readOf = [&](std::uint64_t id) {
        DeviceRead read;
        read.id = id + 1;  // ids start at 1, as the pipeline's
        read.descriptor = descriptor;
        read.offset = id * readBytes;
        read.length = readBytes;
        read.destination = buffers.data() + id * readBytes;
        return read;
    };
    std::vector<std::atomic<int>> completions(totalReads);
    std::vector<std::atomic<std::int64_t>> results(totalReads);
    std::atomic<std::size_t> ended{0};
    device->open([&](const DeviceCompletion& completion) {
        const std::uint64_t id = completion.id - 1;
        ASSERT_LT(id, totalReads);
        results[id].store(completion.result);
        completions[id].fetch_add(1);
        if (id < startedReads) device->start({readOf(id + startedReads)});
        ended.fetch_add(1);
    });
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < starters; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t b = 0; b < batches; ++b) {
                std::vector<DeviceRead> batch;
                for (std::size_t r = 0; r < batchReads; ++r)
                    batch.push_back(readOf((t * batches + b) * batchReads + r));
                device->start(batch);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended.load() < totalReads && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device->stop();
    ::close(descriptor);
    for (std::size_t id = 0; id < totalReads; ++id) {
        ASSERT_EQ(completions[id].load(), 1) << GetParam().name << " read " << id;
        ASSERT_EQ(results[id].load(), static_cast<std::int64_t>(readBytes)) << GetParam().name << " read " << id;
        ASSERT_TRUE(::corvane::testing::matchesPattern(buffers.data() + id * readBytes, readBytes, id * readBytes))
            << GetParam().name << " read " << id;
    }
}

// Threads that read and say how long they waited for a core: whatever the test sets.
class WaitingReadDevice final : public ReadDevice {
public:
    explicit WaitingReadDevice(std::shared_ptr<std::atomic<double>> waited)
        : inner_(makeThreadReadDevice(1)), waited_(std::move(waited)) {}
    void open(CompletionSink sink) override { inner_->open(std::move(sink)); }
    void start(std::vector<DeviceRead> reads) override { inner_->start(std::move(reads)); }
    void stop() override { inner_->stop(); }
    std::string name() const override { return "waiting"; }
    bool decodes() const override { return true; }
    double runQueueSeconds() const override { return waited_->load(); }

private:
    std::unique_ptr<ReadDevice> inner_;
    std::shared_ptr<std::atomic<double>> waited_;
};

// The counters carry the device's threads' waits for a core: as the device reports them while it
// runs, their growth between two snapshots, and what they were at shutdown once it is gone.
TEST(ReadDeviceThreads, TheCountersCarryTheirWaitsForACoreThroughShutdown) {
    TemporaryFolder folder{"corvane-read-device-threads-"};
    const std::string path = ::corvane::testing::writePatternFile(folder, "weights.bin", 1 << 20);
    auto waited = std::make_shared<std::atomic<double>>(0.25);
    ReadPipelineConfiguration c;
    c.arenaBytes = 1 << 20;
    c.queueDepth = 2;
    ReadPipeline pipeline(c, std::make_unique<WaitingReadDevice>(waited));
    const ReadFileId file = pipeline.openPath(path);
    (void)pipeline.submit(ReadRequest{file, 0, 4096, 0, ReadKind::expert, false}).wait();
    const ReadPipelineCounters before = pipeline.counters();
    EXPECT_DOUBLE_EQ(before.readerRunQueueSeconds, 0.25);
    waited->store(0.75);
    EXPECT_DOUBLE_EQ(pipeline.counters().since(before).readerRunQueueSeconds, 0.5);
    waited->store(1.0);
    pipeline.shutdown();
    waited->store(5.0);  // the device is gone: nothing it says now counts
    EXPECT_DOUBLE_EQ(pipeline.counters().readerRunQueueSeconds, 1.0);
}

}  // namespace
}  // namespace corvane
