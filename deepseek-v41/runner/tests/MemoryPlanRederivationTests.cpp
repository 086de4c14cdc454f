// The V4.1 product memory plan over 1,000 seeded configurations, re-derived by an independent
// Python program (unbounded integers, its own reading of the rules) that must agree on every
// figure and every refusal text.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runners/testing/SeededDraw.hpp"

#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "deepseek-v41/runner/tests/V41PlanFixture.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace DeepSeekV41ProductMemoryBudget;

// A seeded draw: mostly sizes of real and tiny models, sometimes values that overflow a figure.
using Draw = testing_support::SeededDraw;
// The odds are shared by all seeds, so two cases differ by their seed alone.
constexpr testing_support::SeededDrawOdds drawOdds{2, 1, 4, 33};

// Draws one configuration, often a deliberately malformed one, since the refusals are compared as
// well as the figures. The caller goes on drawing from the same generator afterwards, so adding,
// removing or reordering a draw here changes the rest of the case for a given seed.
DeepSeekV41Config drawConfig(Draw& draw) {
    DeepSeekV41Config c;
    c.hiddenSize = draw.size(1, 4096);
    c.attentionHeadDimension = draw.size(1, 512);
    c.slidingWindow = draw.size(0, 256);
    c.indexHeadCount = draw.size(0, 64);
    c.indexHeadDimension = draw.size(0, 256);
    c.expertsPerToken = draw.size(1, 16);
    // The lower bound drops to zero only when the chance hits, and even then a larger count may be
    // drawn. With zero layers the loop adds nothing, so the ratios and sources stay empty.
    c.numberOfLayers = draw.between(draw.chance(2) ? 0 : 1, 6);
    const std::int64_t ratios[] = {0, 1, 4, 128};
    for (std::int64_t block = 0; block < c.numberOfLayers; ++block) {
        // The wide range mixes in negative ratios and values such as 3 or 9 that the table does
        // not hold.
        c.compressionRatios.push_back(draw.chance(3) ? draw.between(-2, 9) : ratios[draw.between(0, 3)]);
        // Blocks are visited in ascending order, so the sources are sorted and free of duplicates.
        // The list can also end up empty.
        if (draw.chance(60)) c.keyValueSourceLayers.push_back(block);
    }
    // Makes the ratio list one shorter than the layer count, for example 4 layers with 3 ratios.
    // The emptiness test is needed because pop_back on an empty vector is undefined.
    if (draw.chance(2) && !c.compressionRatios.empty()) c.compressionRatios.pop_back();
    c.maximumPositionCount = draw.chance(50) ? draw.between(1, 1200) : draw.between(1, 40'000);
    // Replaces the count drawn above with one from a range of long contexts.
    if (draw.chance(10)) c.maximumPositionCount = draw.between(8'192, 20'000);
    return c;
}

// Runs one computation and records either its figure or its refusal text, so that both can be
// compared in the same way. Another kind of exception is not caught here and fails the test.
template <typename F>
nlohmann::json outcome(F&& compute) {
    try {
        return {{"value", compute()}};
    } catch (const DeepSeekV41Error& error) {
        return {{"error", error.message()}};
    }
}

// The keys are part of the format handed to the Python script. The compiler does not check them,
// so a renamed key has to change on both sides.
nlohmann::json configJSON(const DeepSeekV41Config& c) {
    return {{"H", c.hiddenSize},
            {"D", c.attentionHeadDimension},
            {"W", c.slidingWindow},
            {"IH", c.indexHeadCount},
            {"ID", c.indexHeadDimension},
            {"K", c.expertsPerToken},
            {"L", c.numberOfLayers},
            {"ratios", c.compressionRatios},
            {"sources", c.keyValueSourceLayers},
            {"maxPositions", c.maximumPositionCount}};
}

// The figures go out by position, without names: index 0 is the declared budget, 13 the required
// budget, 15 the dense read-ahead. A figure inserted in the middle shifts those after it, so the
// order must stay in step with the script.
nlohmann::json planJSON(const DeepSeekV41ProductMemoryPlan& p) {
    return nlohmann::json::array(
        {p.declaredBudgetBytes, p.transientExecutionBytes, p.retainedStateBytes, p.replacementBlockStateBytes,
         p.expertPoolBytes, p.mlxCacheBytes, p.pinnedDeterministicBytes, p.liveGatherOperandBytes, p.retainedHostBytes,
         p.contextTransientBytes, p.prefillPassTokens, p.prefillPassTransientBytes, p.productFloorPaddingBytes,
         p.requiredBudgetBytes, p.headroomBytes, p.denseReadAheadBytes});
}

TEST(V41MemoryPlanRederivation, APythonRederivationAgreesOnAThousandSeededConfigurations) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("v41-plan-rederivation-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path casesPath = folder / "cases.jsonl";
    const PassTransientTotal estimate = v41plantest::passTransient();
    {
        // The stream lives in a scope of its own, so it is flushed and closed before Python opens
        // the file.
        std::ofstream cases(casesPath);
        for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
            // A fresh generator per seed makes each case independent of the ones before it, and
            // the seed written to the line identifies the case to replay.
            Draw draw(seed, drawOdds);
            const DeepSeekV41Config config = drawConfig(draw);
            const bool mac = draw.chance(60);
            const Policy& policy = mac ? Policy::macOS() : Policy::iOS();
            const std::int64_t limit = std::max<std::int64_t>(config.maximumPositionCount, 1);
            const bool within = draw.chance(75);
            const std::int64_t prompt = within ? draw.between(1, limit) : draw.between(-1, 3000);
            // The last reply token takes no position, hence the + 1. With a limit of 100 and a
            // prompt of 40 the reply goes up to 61, and 40 + 61 - 1 = 100. Outside this branch,
            // zero, -1 and lengths past the limit can occur.
            const std::int64_t reply = within ? draw.between(1, limit - prompt + 1) : draw.between(-1, 2000);
            PlanArguments a;
            a.declaredBudgetBytes =
                draw.chance(50) ? static_cast<std::uint64_t>(draw.between(1, 8)) * 1'000'000'000 : draw.bytes();
            a.promptTokens = prompt;
            a.newTokens = reply;
            a.expertPoolBytes = draw.bytes();
            a.mlxCacheBytes = draw.chance(50) ? 0 : draw.bytes();
            a.pinnedDeterministicBytes = draw.chance(70) ? 0 : draw.bytes();
            a.expertTileStrideBytes = draw.chance(10) ? 0 : static_cast<std::uint64_t>(draw.between(1, 1 << 24));
            a.retainedHostBytes = draw.chance(50) ? 0 : draw.bytes();
            a.pricesLiveOperands = draw.chance(70);
            // When the chance misses, these fields keep the defaults of PlanArguments.
            if (draw.chance(50)) {
                a.firstBlockIsWholePrompt = false;
                // The block sizes start at -2 to cover zero and negative counts. The upper bound
                // is at least 1 even when the prompt was drawn as 0 or -1.
                a.firstBlockTokenCount = draw.between(-2, std::max<std::int64_t>(prompt, 1));
                a.laterBlockTokenCount = draw.between(-2, std::max<std::int64_t>(prompt, 1));
                a.searchesPrefillPass = draw.chance(50);
                a.fixedPrefillPassTokens = draw.between(-1, 2000);
            }
            a.requestedDenseReadAheadBytes =
                draw.chance(50) ? 0 : static_cast<std::uint64_t>(draw.between(0, 3'000'000'000));
            const std::uint64_t slotBytes = draw.bytes() / 16;
            // A linear price: 1,000 bytes per slot and 12 slots give 12,000. The slot size is
            // written to the line too, so that the script can price a slab by the same rule.
            const SlabPrice slab = [slotBytes](std::int64_t slots) -> std::optional<std::uint64_t> {
                const auto bytes = checkedMultiply(slotBytes, static_cast<std::uint64_t>(slots));
                return bytes;
            };
            // Each figure that may be refused has its own outcome, so a refusal of the plan does
            // not hide the state or the context figure of the same case. The arguments, like the
            // plan, are matched by position.
            nlohmann::json line{
                {"seed", seed},
                {"config", configJSON(config)},
                {"mac", mac},
                {"args",
                 {a.declaredBudgetBytes, a.promptTokens, a.newTokens, a.expertPoolBytes, a.mlxCacheBytes,
                  a.pinnedDeterministicBytes, a.expertTileStrideBytes, a.retainedHostBytes, a.pricesLiveOperands,
                  a.firstBlockTokenCount, a.firstBlockIsWholePrompt, a.fixedPrefillPassTokens, a.searchesPrefillPass,
                  a.laterBlockTokenCount, a.requestedDenseReadAheadBytes}},
                {"slotBytes", slotBytes},
                {"state", outcome([&] {
                     const auto s = generationState(config, prompt, reply);
                     return nlohmann::json::array({s.retainedStateBytes, s.replacementBlockStateBytes});
                 })},
                {"context", outcome([&] { return contextTransientBytes(config, prompt + reply - 1, 3'200'000'000); })},
                {"live", outcome([&] {
                     return liveGatherOperandBytes(config, prompt, a.expertTileStrideBytes, policy,
                                                   a.pricesLiveOperands);
                 })},
                {"plan", outcome([&] { return planJSON(plan(a, config, policy, estimate)); })},
                {"largestReply", outcome([&] {
                     return largestFittingNewTokenCount(
                         a.declaredBudgetBytes, config, a.expertPoolBytes, a.mlxCacheBytes, a.pinnedDeterministicBytes,
                         a.expertTileStrideBytes, a.retainedHostBytes, policy, a.pricesLiveOperands, estimate);
                 })},
                {"slabSlots", outcome([&] {
                     return expertSlabSlots(a.declaredBudgetBytes, config, a.mlxCacheBytes, slab, a.retainedHostBytes,
                                            policy, estimate);
                 })},
                {"longestContext", maximumContextTokens(a.declaredBudgetBytes, policy)},
                {"perPosition", outcome([&] { return measuredContextBytesPerToken(config); })},
            };
            // dump() without an indent puts no line breaks in its text, which keeps one case to a
            // line.
            cases << line.dump() << '\n';
        }
    }
    const testing_support::ScriptRun run =
        testing_support::runPythonCheck(CORVANE_V41_PLAN_REDERIVATION_SCRIPT, casesPath);
    // The folder can go before the checks because the script's output is already held in run.
    fs::remove_all(folder);
    EXPECT_EQ(run.status, 0) << run.output;
    std::printf("%s", run.output.c_str());
    // Checked besides the exit status: a script that ended well after reading fewer cases would
    // not print this count.
    EXPECT_NE(run.output.find("1000 cases, 0 disagreements"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace corvane
