#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/pipeline/ReadDevice.hpp"
#include "storage/tests/pipeline/PatternFileSupport.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::corvane::testing::matchesPattern;

constexpr std::size_t readBytes = 4096;
constexpr std::uint64_t fileBytes = 1 << 20;

// What a ring's completions said: each id's results and the threads they came on.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uint64_t, std::vector<std::int64_t>> results;
    std::set<std::thread::id> threads;
};

// Reads started on several threads at once, and from inside the completions as the pipeline starts
// its next reads, are all issued and reaped by the ring's own thread: each completes exactly once,
// with its bytes, on that one thread; a stop returns only once every read started has completed
// (the last chained ones are still out when it is called), and a start after it is refused.
TEST(RingReadDeviceTest, EveryReadStartedAnywhereCompletesOnceOnTheRingsOwnThread) {
    TemporaryFolder folder{"corvane-ring-device-"};
    const std::string path = ::corvane::testing::writePatternFile(folder, "data.bin", fileBytes);
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    std::unique_ptr<ReadDevice> device = makeRingReadDevice(8);
    if (!device) {
        ::close(descriptor);
        GTEST_SKIP() << "no io_uring here";
    }
    constexpr std::uint64_t starters = 4;
    constexpr std::uint64_t perStarter = 40;
    constexpr std::uint64_t chained = 40;  // ids from starters * perStarter on, each started by a completion
    std::vector<std::byte> buffers((starters * perStarter + chained) * readBytes);
    const auto readOf = [&](std::uint64_t id) {
        const std::uint64_t offset = (id * 7919 * readBytes) % (fileBytes - readBytes);
        return DeviceRead{id, descriptor, offset, readBytes, buffers.data() + id * readBytes, nullptr};
    };
    Seen seen;
    std::uint64_t nextChained = starters * perStarter;
    const std::uint64_t lastChained = starters * perStarter + chained;
    device->open([&](const DeviceCompletion& completion) {
        std::uint64_t chain = 0;
        {
            std::lock_guard guard(seen.lock);
            seen.results[completion.id].push_back(completion.result);
            seen.threads.insert(std::this_thread::get_id());
            if (completion.id >= starters * perStarter && nextChained < lastChained) chain = nextChained++;
        }
        if (chain != 0) device->start({readOf(chain)});
        seen.changed.notify_all();
    });
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < starters; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < perStarter; ++i) device->start({readOf(t * perStarter + i)});
        });
    }
    {
        std::lock_guard guard(seen.lock);
        ++nextChained;  // the first chained read is started here; each completion starts the next
    }
    device->start({readOf(starters * perStarter)});
    for (std::thread& thread : threads) thread.join();
    {
        std::unique_lock guard(seen.lock);
        ASSERT_TRUE(seen.changed.wait_for(guard, 20s, [&] { return nextChained == lastChained; }));
    }
    // The last chained reads may still be at the device: the stop returns once they completed.
    device->stop();
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.results.size(), starters * perStarter + chained);
    for (const auto& [id, results] : seen.results) {
        ASSERT_EQ(results.size(), 1U) << id;
        EXPECT_EQ(results.front(), static_cast<std::int64_t>(readBytes)) << id;
        const DeviceRead read = readOf(id);
        EXPECT_TRUE(matchesPattern(read.destination, readBytes, read.offset)) << id;
    }
    ASSERT_EQ(seen.threads.size(), 1U);
    EXPECT_NE(*seen.threads.begin(), std::this_thread::get_id());
    EXPECT_THROW(device->start({readOf(0)}), std::system_error);
    device.reset();
    ::close(descriptor);
}

// A read the kernel refuses (a descriptor that is not open) completes with its errno, and the ring
// goes on serving the reads after it.
TEST(RingReadDeviceTest, ARefusedReadCompletesWithItsErrorAndTheRingServesOn) {
    TemporaryFolder folder{"corvane-ring-device-"};
    const std::string path = ::corvane::testing::writePatternFile(folder, "data.bin", fileBytes);
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    std::unique_ptr<ReadDevice> device = makeRingReadDevice(4);
    if (!device) {
        ::close(descriptor);
        GTEST_SKIP() << "no io_uring here";
    }
    Seen seen;
    device->open([&](const DeviceCompletion& completion) {
        std::lock_guard guard(seen.lock);
        seen.results[completion.id].push_back(completion.result);
        seen.changed.notify_all();
    });
    std::vector<std::byte> buffer(2 * readBytes);
    device->start({DeviceRead{1, 1 << 20, 0, readBytes, buffer.data(), nullptr},
                   DeviceRead{2, descriptor, 8192, readBytes, buffer.data() + readBytes, nullptr}});
    {
        std::unique_lock guard(seen.lock);
        ASSERT_TRUE(seen.changed.wait_for(guard, 20s, [&] { return seen.results.size() == 2; }));
        EXPECT_EQ(seen.results.at(1), std::vector<std::int64_t>{-EBADF});
        EXPECT_EQ(seen.results.at(2), std::vector<std::int64_t>{static_cast<std::int64_t>(readBytes)});
    }
    EXPECT_TRUE(matchesPattern(buffer.data() + readBytes, readBytes, 8192));
    device->stop();
    device->stop();  // idempotent
    ::close(descriptor);
}

}  // namespace
}  // namespace corvane
