// Hostile "config.json" files against every configuration loader: each case must end in its
// typed refusal, within memory and without blocking.
#include <gtest/gtest.h>

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/testing/HostileFileTable.hpp"

namespace corvane {
namespace {

TEST(ConfigFileHostile, EveryLoaderEndsEveryCaseInItsTypedRefusal) {
    expectHostileOutcomes(
        hostileFileCases(configurationFileCap.maximumBytes), "config.json",
        {
            {"TinyK3Config",
             [](const std::string& folder, const std::string&) { (void)TinyK3Config::fromDirectory(folder); }},
            {"QwenMoEConfig", [](const std::string& folder, const std::string&) { (void)QwenMoEConfig::load(folder); }},
            {"Qwen4Config", [](const std::string&, const std::string& path) { (void)Qwen4Config::fromFile(path); }},
            {"DeepSeekV4Config",
             [](const std::string&, const std::string& path) { (void)DeepSeekV4Config::fromFile(path); }},
        });
}

}  // namespace
}  // namespace corvane
