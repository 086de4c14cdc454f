// Quit while a real transfer runs against a hub stand-in on 127.0.0.1 whose body stalls or
// trickles: the manager's shutdown stops the request in flight at once (the transport's idle timeout
// is a minute here, so only the shutdown can end it), changes no record and keeps the part file
// with what arrived, so the next launch resumes from it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "downloads/run/JobRun.hpp"
#include "downloads/testing/HubJobFixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::StandInResolveFault;
namespace fs = std::filesystem;

constexpr const char* kQuitPath = "m/model-1.safetensors";
constexpr std::uint64_t kQuitBytes = 4'000'000;

struct QuitCase {
    const char* name;
    StandInResolveFault fault;
};

class DownloadQuit : public HubJobFixture, public ::testing::WithParamInterface<QuitCase> {
public:
    DownloadQuit() {
        run = jobRun(seams());
        // A minute of silence before the transport gives up by itself.
        manager = makeHubManager(60.0);
    }
};

TEST_P(DownloadQuit, ReturnsAtOnceAndKeepsThePartFile) {
    options.maximumConcurrentFiles = 1;
    const StandInResolveFault fault = GetParam().fault;
    standIn.setResolveScript("owner/name", [fault](const std::string&, std::size_t) { return std::optional(fault); });
    const auto job = startJob({{kQuitPath, kQuitBytes}});
    const std::string part = destination() + "/" + kQuitPath + ".corvane-part";
    // Wait until the body is under way and some of it is in the part file.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        if (fs::exists(part, ignored) && fs::file_size(part, ignored) > 0) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(part)) << "the transfer never started";
    const auto before = parts.store->load(job);

    const auto quitAt = std::chrono::steady_clock::now();
    manager->shutdown();
    const auto waited = std::chrono::steady_clock::now() - quitAt;
    EXPECT_LT(waited, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    standIn.releaseHeldBodies();

    ASSERT_TRUE(fs::exists(part)) << "the part file is kept for resuming";
    EXPECT_GT(fs::file_size(part), 0u);
    EXPECT_LT(fs::file_size(part), kQuitBytes);
    EXPECT_FALSE(fs::exists(destination() + "/" + kQuitPath));
    EXPECT_EQ(parts.store->load(job), before) << "Quit changes no record";

    // The next launch finds the job, paused, with its part file to resume from.
    auto relaunched = parts.makeManager();
    EXPECT_EQ(relaunched->restorePersistedJobs().restoredJobs, std::vector<DownloadJobID>{job});
    EXPECT_TRUE(fs::exists(part));
}

INSTANTIATE_TEST_SUITE_P(Hubs, DownloadQuit,
                         ::testing::Values(QuitCase{"StalledBody",
                                                    [] {
                                                        StandInResolveFault fault;
                                                        fault.holdAfter = 100'000;
                                                        return fault;
                                                    }()},
                                           QuitCase{"TricklingBody",
                                                    [] {
                                                        StandInResolveFault fault;
                                                        fault.tricklePiece = 512;
                                                        fault.trickleInterval = 20ms;
                                                        return fault;
                                                    }()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
