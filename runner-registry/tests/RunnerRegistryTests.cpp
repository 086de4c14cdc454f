#include "runner-registry/CorvaneRunnerRegistry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kimi-k3/runner/K3DecodeRunner.hpp"

namespace corvane {
namespace {

TEST(CorvaneRunnerRegistry, KimiK3IsTheFlagshipK3RunnerOverTheRawContainer) {
    const auto runner = CorvaneRunnerRegistry::runnerForModel(ModelID{"kimi-k3"});
    ASSERT_NE(runner, nullptr);
    const auto* k3 = dynamic_cast<const K3DecodeRunner*>(runner.get());
    ASSERT_NE(k3, nullptr);
    EXPECT_TRUE(k3->scale().isFlagship());
    EXPECT_EQ(k3->container(), K3DecodeRunner::Container::raw);
    EXPECT_EQ(runner->capabilities().model, ModelID{"kimi-k3"});
}

TEST(CorvaneRunnerRegistry, OtherIdentitiesHaveNoRunner) {
    for (const std::string id : {"kimi-k3-coded", "Kimi-K3", "kimi-k3 ", "deepseek-v4-flash", "", "qwen4-35b-a3b"}) {
        EXPECT_EQ(CorvaneRunnerRegistry::runnerForModel(ModelID{id}), nullptr) << "\"" << id << "\"";
    }
}

TEST(CorvaneRunnerRegistry, EveryCallMakesNewRunners) {
    const auto table = CorvaneRunnerRegistry::runners();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, ModelID{"kimi-k3"});
    const auto first = CorvaneRunnerRegistry::runnerForModel(ModelID{"kimi-k3"});
    const auto second = CorvaneRunnerRegistry::runnerForModel(ModelID{"kimi-k3"});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(first.get(), table.begin()->second.get());
}

}  // namespace
}  // namespace corvane
