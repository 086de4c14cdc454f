// Hostile "config.json" files against every configuration loader: each case loads in a forked
// child under an address-space limit and a watchdog and must end in its typed refusal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/HostileOutcome.hpp"
#include "platform/testing/IsolatedCase.hpp"

namespace corvane {
namespace {

void configHostileWrite(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct ConfigHostileCase {
    const char* name;
    std::function<void(const std::string& path)> make;  // makes the hostile "config.json" at path
    std::string expected;
};

struct ConfigHostileLoader {
    const char* name;
    std::function<void(const std::string& folder)> load;
};

TEST(ConfigFileHostile, EveryLoaderEndsEveryCaseInItsTypedRefusal) {
    const std::vector<ConfigHostileCase> cases = {
        {"/dev/zero behind a symbolic link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "symbolicLink"},
        {"a FIFO with no writer", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "notARegularFile"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "notARegularFile"},
        {"a file over the configuration cap",
         [](const std::string& path) {
             configHostileWrite(path, "");
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(configurationFileCap.maximumBytes + 1)), 0);
         },
         "tooLarge"},
        {"objects nested 100,000 levels deep",
         [](const std::string& path) {
             std::string text;
             for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
             configHostileWrite(path, text + "1" + std::string(100'000, '}'));
         },
         "refused"},
        {"non-UTF-8 text", [](const std::string& path) { configHostileWrite(path, "{\"model_type\": \"\xff\"}"); },
         "refused"},
        {"trailing NUL bytes",
         [](const std::string& path) { configHostileWrite(path, std::string("{}") + std::string(16, '\0')); },
         "refused"},
    };
    const std::vector<ConfigHostileLoader> loaders = {
        {"TinyK3Config", [](const std::string& folder) { (void)TinyK3Config::fromDirectory(folder); }},
        {"QwenMoEConfig", [](const std::string& folder) { (void)QwenMoEConfig::load(folder); }},
        {"Qwen4Config", [](const std::string& folder) { (void)Qwen4Config::fromFile(folder + "/config.json"); }},
        {"DeepSeekV4Config",
         [](const std::string& folder) { (void)DeepSeekV4Config::fromFile(folder + "/config.json"); }},
    };
    for (const ConfigHostileCase& c : cases) {
        TemporaryFolder folder;
        c.make(folder.path() + "/config.json");
        for (const ConfigHostileLoader& loader : loaders) {
            SCOPED_TRACE(std::string(c.name) + " read by " + loader.name);
            const IsolatedOutcome outcome =
                runIsolatedCase([&] { return hostileOutcome([&] { loader.load(folder.path()); }); }, 256ull << 20,
                                std::chrono::seconds(30));
            EXPECT_TRUE(outcome.finished) << outcome.text;
            EXPECT_FALSE(outcome.crashed) << outcome.text;
            EXPECT_EQ(outcome.text, c.expected);
        }
    }
}

}  // namespace
}  // namespace corvane
