// Hostile routing trace files: each case loads in a forked child under an address-space limit and
// a watchdog and must end in its typed refusal.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "experts/routing/RoutingTrace.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/HostileOutcome.hpp"
#include "platform/testing/IsolatedCase.hpp"

namespace corvane {
namespace {

void routingTraceHostileWrite(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct RoutingTraceHostileCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string expected;
};

TEST(RoutingTraceHostile, EveryCaseEndsInItsTypedRefusal) {
    const std::vector<RoutingTraceHostileCase> cases = {
        {"/dev/zero behind a symbolic link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "symbolicLink"},
        {"a FIFO with no writer", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "notARegularFile"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "notARegularFile"},
        {"a file over the trace cap",
         [](const std::string& path) {
             routingTraceHostileWrite(path, "");
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(RoutingTrace::fileCap.maximumBytes + 1)), 0);
         },
         "tooLarge"},
        {"objects nested 100,000 levels deep",
         [](const std::string& path) {
             std::string text;
             for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
             routingTraceHostileWrite(path, text + "1" + std::string(100'000, '}'));
         },
         "refused"},
        {"non-UTF-8 text", [](const std::string& path) { routingTraceHostileWrite(path, "{\"\xff\": 1}"); },
         "refused"},
        {"trailing NUL bytes",
         [](const std::string& path) { routingTraceHostileWrite(path, std::string("{}") + std::string(8, '\0')); },
         "refused"},
    };
    for (const RoutingTraceHostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string path = folder.path() + "/trace.json";
        c.make(path);
        const IsolatedOutcome outcome =
            runIsolatedCase([&] { return hostileOutcome([&] { (void)RoutingTrace::load(path); }); }, 256ull << 20,
                            std::chrono::seconds(30));
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_FALSE(outcome.crashed) << outcome.text;
        EXPECT_EQ(outcome.text, c.expected);
    }
}

}  // namespace
}  // namespace corvane
