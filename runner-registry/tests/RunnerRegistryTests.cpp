/*
 * Checks which runner each model identity yields, with which settings, and that lookups share no
 * objects. The tests look runners up by literal identity text, then cast the facade to its
 * concrete type to read the settings the facade does not show.
 */
#include "runner-registry/CorvaneRunnerRegistry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"

namespace corvane {
namespace {

TEST(CorvaneRunnerRegistry, KimiK3IsTheFlagshipK3RunnerOverTheRawContainer) {
    const auto runner = CorvaneRunnerRegistry::runnerForModel(ModelID{"kimi-k3"});
    ASSERT_NE(runner, nullptr);
    const auto* k3 = dynamic_cast<const K3DecodeRunner*>(runner.get());
    // The cast gives null for any other runner type, so this must stop the test before k3 is used.
    ASSERT_NE(k3, nullptr);
    EXPECT_TRUE(k3->scale().isFlagship());
    EXPECT_EQ(k3->container(), K3DecodeRunner::Container::raw);
    EXPECT_EQ(runner->capabilities().model, ModelID{"kimi-k3"});
}

TEST(CorvaneRunnerRegistry, OtherIdentitiesHaveNoRunner) {
    // Near misses in letter case, a trailing space, a missing or added part and a dotted version
    // must all fail to match, which rules out trimming, case folding and prefix matching.
    for (const std::string id : {"kimi-k3-coded", "Kimi-K3", "kimi-k3 ", "DeepSeek-V4-Flash", "deepseek-v4",
                                 "deepseek-v41", "deepseek-v4.1-flash", "", "qwen4-35b-a3b"}) {
        // The identity is quoted in the failure message so that a trailing space shows.
        EXPECT_EQ(CorvaneRunnerRegistry::runnerForModel(ModelID{id}), nullptr) << "\"" << id << "\"";
    }
}

TEST(CorvaneRunnerRegistry, DeepSeekV4FlashYieldsTheV4RunnerAtTheProductScale) {
    const auto runner = CorvaneRunnerRegistry::runnerForModel(ModelID{"deepseek-v4-flash"});
    ASSERT_NE(runner, nullptr);
    const auto* v4 = dynamic_cast<const DeepSeekV4DecodeRunner*>(runner.get());
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->scale(), DeepSeekV4RunnerScale::product());
    // Pinned as a literal, so a change to the V4 minimum budget fails here; the V4.1 test compares
    // with its policy instead and follows changes to it.
    EXPECT_EQ(runner->capabilities().minimumBudgetBytes, 2'000'000'000u);
}

TEST(CorvaneRunnerRegistry, DeepSeekV41FlashYieldsTheV41RunnerAtTheProductScale) {
    const auto runner = CorvaneRunnerRegistry::runnerForModel(ModelID{"deepseek-v41-flash"});
    ASSERT_NE(runner, nullptr);
    const auto* v41 = dynamic_cast<const DeepSeekV41DecodeRunner*>(runner.get());
    ASSERT_NE(v41, nullptr);
    EXPECT_EQ(v41->scale(), DeepSeekV41RunnerScale::product());
    EXPECT_TRUE(v41->factory()->requiresRuntimeAuthority());
    EXPECT_FALSE(v41->factory()->sessionOptions().has_value());
    EXPECT_EQ(runner->capabilities().model, ModelID{"deepseek-v41-flash"});
    EXPECT_EQ(runner->capabilities().minimumBudgetBytes,
              DeepSeekV41ProductMemoryBudget::currentPolicy().minimumBudgetBytes);
}

TEST(CorvaneRunnerRegistry, EveryCallMakesNewRunners) {
    const auto table = CorvaneRunnerRegistry::runners();
    // Registering another runner means raising this count.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.count(ModelID{"deepseek-v4-flash"}), 1u);
    EXPECT_EQ(table.count(ModelID{"deepseek-v41-flash"}), 1u);
    ASSERT_EQ(table.count(ModelID{"kimi-k3"}), 1u);
    const auto first = CorvaneRunnerRegistry::runnerForModel(ModelID{"kimi-k3"});
    const auto second = CorvaneRunnerRegistry::runnerForModel(ModelID{"kimi-k3"});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both runners and the table are still alive here, so different addresses prove different
    // objects; a freed address could have been reused.
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(first.get(), table.at(ModelID{"kimi-k3"}).get());
}

}  // namespace
}  // namespace corvane
