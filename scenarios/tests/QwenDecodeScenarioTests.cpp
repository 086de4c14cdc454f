/*
 * Runs the decode scenario end to end on tiny seeded checkpoints and checks its log lines,
 * headline and JSON document, then checks the arithmetic on step records separately. The scenario
 * tests share one settings builder and a recording context that keeps log lines and progress
 * reports and can ask for cancellation. Expected tokens come from an independent reference model
 * reading the same small checkpoint, so agreement there covers the whole path from expert
 * containers to token ids. The record tests need no checkpoint and use hand-made numbers.
 */
#include "scenarios/qwen/QwenDecodeScenario.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"
#include "qwen4/experts/testing/QwenTinyExpertContainers.hpp"
#include "qwen4/reference/QwenReference.hpp"
#include "scenarios/tests/K3ScenarioFixture.hpp"

namespace corvane {
namespace {

using QwenDecodeRecords::StepRecord;
using scenariotesting::failureText;
using scenariotesting::RecordingContext;

// A seeded qwen3-moe checkpoint and its expert containers, generated once per build tree: with
// Qwen's own vocabulary size (so that the built-in prompts' ids are in range), or the generator's
// small one (so that the float64 reference is quick).
std::filesystem::path qwenCheckpointOf(std::int64_t vocabulary) {
    // The description names the vocabulary size, so the two variants are requested as different
    // artifacts.
    return testing_support::cachedTestArtifact(
        {"qwen-decode-scenario",
         "writeTinyQwenCheckpoint seed 1 vocabulary " + std::to_string(vocabulary) + "; writeExpertContainers seed 1"},
        [vocabulary](const std::filesystem::path& into) {
            qwen4testing::TinyCheckpointSizes sizes;
            sizes.vocabulary = vocabulary;
            // The model has to be written first, because the expert containers are built from its
            // folder.
            qwen4testing::writeTinyQwenCheckpoint((into / "model").string(), 1, sizes);
            (void)qwen4testing::writeExpertContainers((into / "model").string(), (into / "experts").string(), 1);
        });
}

// Made on first use and kept for the whole process, so tests that never touch a checkpoint do not
// pay for one. The ids used with it must stay below 256.
const std::filesystem::path& qwenCheckpoint() {
    static const std::filesystem::path folder = qwenCheckpointOf(256);
    return folder;
}

const std::filesystem::path& qwenVocabularyCheckpoint() {
    static const std::filesystem::path folder = qwenCheckpointOf(151936);
    return folder;
}

// The caller keeps the counter, which must outlive every run made with these settings, since the
// bracket callback writes through the pointer. The folder is captured by value, so the two
// resolvers do not depend on this call's locals.
QwenDecodeScenario::Settings qwenSettings(std::vector<QwenDecodeScenario::Prompt> prompts, std::int64_t tokens,
                                          int* bracketCalls, bool qwenVocabulary = false) {
    QwenDecodeScenario::Settings settings;
    const std::filesystem::path folder = qwenVocabulary ? qwenVocabularyCheckpoint() : qwenCheckpoint();
    settings.resolveModel = [folder] { return folder / "model"; };
    settings.resolveContainers = [folder] { return folder / "experts"; };
    settings.prompts = std::move(prompts);
    settings.tokens = tokens;
    settings.repetitions = 1;
    // Four slots for streamed experts; the scenario's summary text repeats this number as its pool
    // size.
    settings.cacheBudgetExperts = 4;
    settings.expertsPerDispatch = 0;
    // One tebibyte, far more than these tiny checkpoints take up.
    settings.declaredBudgetBytes = std::uint64_t{1} << 40;
    settings.captureMargins = true;
    settings.accessBracket = [bracketCalls] { ++*bracketCalls; };
    return settings;
}

// Reads the small checkpoint only, so a test that compares with it must leave qwenVocabulary
// false.
const qwenreference::QwenReferenceModel& qwenReference() {
    static const qwenreference::QwenReferenceModel model((qwenCheckpoint() / "model").string());
    return model;
}

TEST(QwenDecodeScenario, TheBuiltInPromptsRunAndTheirGatesReadTheSeededWeights) {
    int bracketCalls = 0;
    QwenDecodeScenario scenario(qwenSettings(QwenDecodeScenario::builtInPrompts(), 2, &bracketCalls, true));
    RecordingContext recording;
    const ScenarioResult result = scenario.run(recording.context("/unused"));
    EXPECT_EQ(bracketCalls, 1);
    // Seeded weights do not answer 100088 and 488 as the real checkpoint does.
    std::int64_t mismatchLines = 0;
    // Two of the four prompts carry an expected first token and must report a mismatch; the other
    // two have none and must say that they are not gated. Counting over the whole log keeps the
    // check independent of line order.
    for (const std::string& line : recording.logged) {
        if (line.starts_with("  zh-everest: ") || line.starts_with("  mix-return: ")) {
            mismatchLines += line.find(", Mac had ") != std::string::npos ? 1 : 0;
        }
        if (line.starts_with("  en-count: ") || line.starts_with("  free-why-sky: ")) {
            EXPECT_TRUE(line.ends_with(", not gated")) << line;
        }
    }
    EXPECT_EQ(mismatchLines, 2);
    EXPECT_NE(result.headline.find(", 2 TOKEN MISMATCH"), std::string::npos) << result.headline;
    EXPECT_EQ(result.lines.size(), 4u);
    EXPECT_TRUE(recording.hasLine("warm-up: 2 tokens, not measured"));
    const nlohmann::json document = nlohmann::json::parse(result.json.value());
    EXPECT_EQ(document["runs"].size(), 4u);
    EXPECT_EQ(document["configuration"]["expertsPerDispatch"], "0");
    EXPECT_EQ(document["runs"][1]["expectedFirstTokenId"], 100088);
    // A prompt without an expected token leaves the key out instead of writing null.
    EXPECT_FALSE(document["runs"][0].contains("expectedFirstTokenId"));
}

TEST(QwenDecodeScenario, OwnPromptsTakeTheirExpectedTokensFromTheReferenceAndPass) {
    std::vector<QwenDecodeScenario::Prompt> prompts;
    const std::vector<std::vector<std::int64_t>> idLists{{11, 42, 7, 200}, {5, 9}};
    std::vector<std::vector<std::int64_t>> expected;
    for (std::size_t i = 0; i < idLists.size(); ++i) {
        // Four greedy tokens from the reference. The first becomes the prompt's gate in the
        // scenario, and the full list is compared with the JSON below, so a later divergence is
        // caught as well.
        expected.push_back(qwenReference().greedyTokens(idLists[i], 4));
        prompts.push_back({"own-" + std::to_string(i), "test", "ids", idLists[i], expected.back().front()});
    }
    int bracketCalls = 0;
    QwenDecodeScenario scenario(qwenSettings(prompts, 4, &bracketCalls));
    RecordingContext recording;
    const ScenarioResult result = scenario.run(recording.context("/unused"));
    EXPECT_EQ(result.headline.find("MISMATCH"), std::string::npos) << result.headline;
    const nlohmann::json document = nlohmann::json::parse(result.json.value());
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        SCOPED_TRACE(prompts[i].name);
        // The first prompt's decode starts from empty caches although it was warmed up.
        EXPECT_EQ(document["runs"][i]["tokenIds"].get<std::vector<std::int64_t>>(), expected[i]);
        EXPECT_TRUE(recording.hasLineStarting("  " + prompts[i].name + ": "));
        const nlohmann::json& steps = document["runs"][i]["steps"];
        // Four tokens take four passes: the first consumes the whole prompt (4 ids, then 2 for the
        // second prompt), and the three after it are the ones growth counts.
        ASSERT_EQ(steps.size(), 4u);
        EXPECT_EQ(steps[0]["inputTokens"], static_cast<std::int64_t>(idLists[i].size()));
        // Present because the settings ask for margins to be captured.
        EXPECT_TRUE(steps[0].contains("logitMarginULPs"));
        EXPECT_EQ(document["runs"][i]["growth"]["tokens"], 3);
        // A nonzero count shows that the run really requested expert bytes.
        EXPECT_GT(document["runs"][i]["totalBytesRequested"].get<std::uint64_t>(), 0u);
    }
    for (const std::string& line : recording.logged) {
        if (line.starts_with("  own-")) {
            EXPECT_NE(line.find("as on the Mac"), std::string::npos) << line;
        }
    }
}

TEST(QwenDecodeScenario, ACancelledRunKeepsNothingAndClosesItsFolders) {
    int bracketCalls = 0;
    QwenDecodeScenario scenario(qwenSettings({{"p", "test", "ids", {1, 2, 3}, std::nullopt}}, 6, &bracketCalls));
    RecordingContext recording;
    // Cancels once a decode report has been recorded, so the run is stopped in the middle of its
    // work and not before it starts. Six tokens leave passes to interrupt.
    recording.cancelWhen = [&recording] {
        for (const auto& report : recording.reports) {
            if (report.phase == "decode") return true;
        }
        return false;
    };
    EXPECT_EQ(failureText([&] { (void)scenario.run(recording.context("/unused")); }), "cancelled");
    EXPECT_EQ(bracketCalls, 1);

    int unresolved = 0;
    auto settings = qwenSettings({}, 2, &unresolved);
    // The resolver throws before the bracket is reached, hence the count of 0 below. The recording
    // still has its cancel condition set, yet the resolver's own message is the one that comes
    // out.
    settings.resolveContainers = []() -> std::filesystem::path { throw ScenarioError::notReady("no containers"); };
    EXPECT_EQ(failureText([&] { (void)QwenDecodeScenario(settings).run(recording.context("/unused")); }),
              "not ready: no containers");
    EXPECT_EQ(unresolved, 0);
}

TEST(QwenDecodeScenario, EmptyPromptsRunNothing) {
    int bracketCalls = 0;
    RecordingContext recording;
    // With no prompt there is nothing to warm up on and no rate to take a minimum or maximum of,
    // so the headline falls back to zeros instead of failing.
    const ScenarioResult result = QwenDecodeScenario(qwenSettings({}, 2, &bracketCalls)).run(recording.context("/"));
    EXPECT_EQ(result.headline, "0.00-0.00 tok/s, peak 0 B");
    EXPECT_TRUE(result.lines.empty());
    EXPECT_FALSE(recording.hasLineStarting("warm-up"));
    // The document still holds an empty array, so a reader can loop over the runs without a
    // special case.
    EXPECT_EQ(nlohmann::json::parse(result.json.value())["runs"], nlohmann::json::array());
    EXPECT_EQ(QwenDecodeScenario(qwenSettings({}, 2, &bracketCalls)).summary(),
              "2 greedy tokens per prompt, 1\u00d7 \u2014 experts streamed through a 4-slot pool.");
}

// Sets only the fields that growth is computed from; the others keep their defaults.
StepRecord qwenStep(double seconds, std::uint64_t footprint, std::int64_t kv, std::int64_t active, std::int64_t cache,
                    std::int64_t pool) {
    StepRecord record;
    record.seconds = seconds;
    record.footprintBytes = footprint;
    record.kvCacheBytes = kv;
    record.mlxActiveBytes = active;
    record.mlxCacheBytes = cache;
    record.poolInUseBytes = pool;
    return record;
}

TEST(QwenDecodeRecords, GrowthComesFromTheFirstAndLastMeasuredPass) {
    // The first record is the prompt pass and is left out. One or two records therefore leave at
    // most one measured pass, which gives no interval, and the result is all defaults.
    EXPECT_EQ(QwenDecodeRecords::measureGrowth({qwenStep(1, 100, 0, 0, 0, 0)}), QwenDecodeRecords::Growth{});
    EXPECT_EQ(QwenDecodeRecords::measureGrowth({qwenStep(1, 100, 0, 0, 0, 0), qwenStep(1, 200, 5, 0, 0, 0)}),
              QwenDecodeRecords::Growth{});
    // Two measured passes span one interval: the footprint grows by 3000 - 1000 = 2000, the KV
    // cache by 200 and active memory by 30. Cache and pool are flat, so 2000 - 200 - 30 = 1770
    // stays unexplained.
    const auto three = QwenDecodeRecords::measureGrowth(
        {qwenStep(1, 0, 0, 0, 0, 0), qwenStep(1, 1000, 100, 10, 20, 30), qwenStep(1, 3000, 300, 40, 20, 30)});
    EXPECT_EQ(three.tokens, 2);
    EXPECT_EQ(three.footprintPerToken, 2000);
    EXPECT_EQ(three.kvPerToken, 200);
    EXPECT_EQ(three.mlxActivePerToken, 30);
    EXPECT_EQ(three.unexplainedPerToken, 1770);
    EXPECT_EQ(three.kvFirst, 100);
    EXPECT_EQ(three.kvLast, 300);
    // Growth is signed and looks at the end points only: (1000 - 5000) / 2 intervals is -2000, and
    // the 4000 in between has no effect.
    const auto shrinking =
        QwenDecodeRecords::measureGrowth({qwenStep(1, 0, 0, 0, 0, 0), qwenStep(1, 5000, 0, 0, 0, 0),
                                          qwenStep(1, 4000, 0, 0, 0, 0), qwenStep(1, 1000, 0, 0, 0, 0)});
    EXPECT_EQ(shrinking.footprintPerToken, -2000);
    EXPECT_EQ(shrinking.unexplainedPerToken, -2000);
}

TEST(QwenDecodeRecords, MedianAndMargin) {
    EXPECT_EQ(QwenDecodeRecords::medianSeconds({}), 0);
    // The input need not be sorted. An even count averages the middle two, (0.2 + 0.3) / 2, and an
    // odd count takes the middle one.
    EXPECT_EQ(QwenDecodeRecords::medianSeconds({0.4, 0.1, 0.3, 0.2}), 0.25);
    EXPECT_EQ(QwenDecodeRecords::medianSeconds({0.4, 0.1, 0.3}), 0.3);
    // A single logit has no runner-up, so there is no margin to give.
    EXPECT_FALSE(QwenDecodeRecords::logitMargin({1.0f}).has_value());
    const auto ties = QwenDecodeRecords::logitMargin({1.0f, 1.0f});
    EXPECT_EQ(ties->top1, 0);
    EXPECT_EQ(ties->top2, 1);
    EXPECT_EQ(ties->marginULPs, 0);
    // The unit is the spacing of a format with seven fraction bits at the top value. At 3.0 it is
    // 2^-6, so a gap of 0.5 is 32 units; for a top value of 0 it is 2^-126, so a gap of 1 is
    // 2^126.
    EXPECT_EQ(QwenDecodeRecords::logitMargin({0.0f, -1.0f})->marginULPs, std::ldexp(1.0, 126));
    EXPECT_EQ(QwenDecodeRecords::logitMargin({3.0f, 2.5f})->marginULPs, 32);
    const auto later = QwenDecodeRecords::logitMargin({1.0f, 2.0f, 5.0f, 4.0f});
    EXPECT_EQ(later->top1, 2);
    EXPECT_EQ(later->top2, 3);
}

}  // namespace
}  // namespace corvane
