// The length transient and the product memory plan over 1,000 seeded configurations, re-derived
// by an independent Python program (unbounded integers, its own reading of the formulas) that must
// agree on every figure and every refusal text.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runners/testing/SeededDraw.hpp"

#include "deepseek-v4/runner/DeepSeekV4LengthTransient.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "deepseek-v4/runner/tests/V4ConfigFixture.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A seeded draw: mostly sizes of real and tiny models, sometimes values that overflow a figure.
using ConfigDraw = testing_support::SeededDraw;
constexpr testing_support::SeededDrawOdds drawOdds{3, 1, 5, 34};

// Draws come from one seeded sequence, so adding, removing or reordering a draw changes the later
// values of the same seed, including those the caller draws afterwards.
DeepSeekV4Config drawConfig(ConfigDraw& draw) {
    DeepSeekV4Config config;
    config.hiddenSize = draw.size(1, 4096);
    config.hyperConnectionMultiplicity = draw.size(1, 4);
    config.numberOfAttentionHeads = draw.size(1, 64);
    config.attentionHeadDimension = draw.size(1, 512);
    config.ropeHeadDimension = draw.size(0, 64);
    config.slidingWindow = draw.size(0, 256);
    config.indexHeadCount = draw.size(0, 64);
    config.indexHeadDimension = draw.size(0, 256);
    // Zero and negative values are drawn now and then to reach the handling of an unusable top-k.
    config.indexTopK = draw.chance(5) ? draw.between(-2, 0) : draw.size(1, 2048);
    config.routedExpertCount = draw.size(1, 512);
    config.expertsPerToken = draw.size(1, 16);
    config.sharedExpertCount = draw.between(0, 2);
    config.expertIntermediateSize = draw.size(1, 4096);
    config.numberOfLayers = draw.between(draw.chance(2) ? 0 : 1, 6);
    const std::int64_t ratios[] = {0, 4, 128};
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        // The occasional value from -2 to 9 brings in negative ratios and ones outside the usual
        // three.
        if (draw.chance(3)) {
            config.compressionRatios.push_back(draw.between(-2, 9));
        } else {
            config.compressionRatios.push_back(ratios[draw.between(0, 2)]);
        }
    }
    // Dropping the last ratio leaves a layer without one, which pricing must refuse. The empty
    // test guards pop_back, which is undefined on an empty vector; it comes after the chance, so a
    // draw is used up either way.
    if (draw.chance(2) && !config.compressionRatios.empty()) config.compressionRatios.pop_back();
    config.maximumPositionCount = draw.chance(50) ? draw.between(1, 1200) : draw.between(1, 40'000);
    return config;
}

// Turns a computation into either a value or a refusal text, so that refusals are compared like
// figures. Just DeepSeekV4Error counts as a refusal; another exception escapes and fails the test.
template <typename F>
nlohmann::json rederivationOutcome(F&& compute) {
    try {
        return {{"value", compute()}};
    } catch (const DeepSeekV4Error& error) {
        return {{"error", error.what()}};
    }
}

// The keys are a contract with the Python script and must change on both sides together. Every
// field that drawConfig sets is written here; one left out could affect the C++ figures without
// the script knowing.
nlohmann::json configJSON(const DeepSeekV4Config& c) {
    return {{"H", c.hiddenSize},
            {"M", c.hyperConnectionMultiplicity},
            {"A", c.numberOfAttentionHeads},
            {"D", c.attentionHeadDimension},
            {"R", c.ropeHeadDimension},
            {"W", c.slidingWindow},
            {"IH", c.indexHeadCount},
            {"ID", c.indexHeadDimension},
            {"T", c.indexTopK},
            {"E", c.routedExpertCount},
            {"K", c.expertsPerToken},
            {"S", c.sharedExpertCount},
            {"I", c.expertIntermediateSize},
            {"L", c.numberOfLayers},
            {"ratios", c.compressionRatios},
            {"maxPositions", c.maximumPositionCount}};
}

// The figures travel without names, so their order is the contract: inserting or swapping one here
// needs the same change in the script.
nlohmann::json planJSON(const DeepSeekV4ProductMemoryPlan& p) {
    return nlohmann::json::array({p.declaredBudgetBytes, p.transientExecutionBytes, p.lengthTransientBytes,
                                  p.unmeasuredPrefillAttentionBoundBytes, p.retainedStateBytes,
                                  p.replacementLayerStateBytes, p.expertPoolBytes, p.mlxCacheBytes,
                                  p.pinnedDeterministicBytes, p.productFloorPaddingBytes, p.requiredBudgetBytes,
                                  p.headroomBytes});
}

TEST(DeepSeekV4MemoryPlanRederivation, APythonRederivationAgreesOnAThousandSeededConfigurations) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("v4-plan-rederivation-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path casesPath = folder / "cases.jsonl";
    {
        // The enclosing block closes the stream, and so flushes the last lines, before the script
        // opens the file.
        std::ofstream cases(casesPath);
        for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
            // A new draw for each seed makes a case depend on its seed alone, so a disagreement
            // can be reproduced from the seed in its line.
            ConfigDraw draw(seed, drawOdds);
            const DeepSeekV4Config config = drawConfig(draw);
            // Mostly a request within the position limit, so that the plan is priced to the end.
            const bool within = draw.chance(70);
            const std::int64_t limit = config.maximumPositionCount;
            const std::int64_t prompt = within            ? draw.between(1, limit)
                                        : draw.chance(10) ? draw.between(-1, 1)
                                                          : draw.size(1, 3000);
            // A request's last position is prompt + reply - 1, so limit - prompt + 1 is the
            // longest reply that fits. With a limit of 1,000 and a prompt of 600, the reply is at
            // most 401 and ends at position 1,000. Outside this branch, lengths from -1 to 1 reach
            // the refusal of empty requests, and longer ones may pass the limit.
            const std::int64_t reply = within            ? draw.between(1, limit - prompt + 1)
                                       : draw.chance(10) ? draw.between(-1, 1)
                                                         : draw.size(1, 2000);
            const std::uint64_t budget =
                draw.chance(50) ? static_cast<std::uint64_t>(draw.between(1, 8)) * 1'000'000'000 : draw.bytes();
            const std::uint64_t pool = draw.bytes();
            const std::uint64_t cache = draw.chance(50) ? 0 : draw.bytes();
            const std::uint64_t pinned = draw.chance(50) ? 0 : draw.bytes();
            // Each figure has its own outcome, so a refusal in one does not hide the others. The
            // largest reply is computed without the drawn reply length.
            nlohmann::json line{
                {"seed", seed},
                {"config", configJSON(config)},
                {"prompt", prompt},
                {"reply", reply},
                {"budget", budget},
                {"pool", pool},
                {"cache", cache},
                {"pinned", pinned},
                {"perToken",
                 rederivationOutcome([&] { return DeepSeekV4LengthTransient::perTokenPrefillBytes(config); })},
                {"transient",
                 rederivationOutcome([&] { return DeepSeekV4LengthTransient::bytes(config, prompt, reply); })},
                {"bound",
                 rederivationOutcome([&] { return DeepSeekV4LengthTransient::prefillAttentionBound(config, prompt); })},
                {"plan", rederivationOutcome([&] {
                     return planJSON(
                         DeepSeekV4ProductMemoryPlan::price(budget, config, prompt, reply, pool, cache, pinned));
                 })},
                {"largestReply", rederivationOutcome([&] {
                     return DeepSeekV4ProductMemoryPlan::largestFittingTokenCount(budget, config, prompt, pool, cache,
                                                                                  pinned);
                 })},
            };
            // Without an indent argument dump writes a case on one line, as the line-based format
            // needs, and 64-bit figures are written as whole integers, with no rounding through a
            // double.
            cases << line.dump() << '\n';
        }
    }
    const testing_support::ScriptRun run =
        testing_support::runPythonCheck(CORVANE_V4_PLAN_REDERIVATION_SCRIPT, casesPath);
    // Removed before the checks, so the folder goes away on a failure too; the script's output is
    // already held in run.
    fs::remove_all(folder);
    EXPECT_EQ(run.status, 0) << run.output;
    std::printf("%s", run.output.c_str());
    // The exit status alone would not show that every case was read. The count in this text must
    // follow the seed range above if that changes.
    EXPECT_NE(run.output.find("1000 cases, 0 disagreements"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace corvane
