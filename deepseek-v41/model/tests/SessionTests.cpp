// A generation state written to a session-state file, read back through the model's session view
// and continued: the continued passes give the live state's logits bit for bit, whatever the
// prompt's passes and later blocks were. A state left half-advanced by a failed pass is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;
namespace fs = std::filesystem;

// Both tests pass these same two values to every write and read, so neither exercises a mismatch.
const DeepSeekV41SessionBinding sessionBinding{"unit-publication", std::string(64, 'b')};
const std::string sessionRevision(40, 'd');

// The process id in the folder name keeps test processes running side by side from overwriting
// each other's files. A folder that already exists is accepted.
std::string sessionPath(const std::string& name) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("v41-model-session-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return (folder / (name + ".v41session")).string();
}

// Advances the caller's state in place, so anything to be compared about that state must be read
// before this call. The three ids go in passes of 2, then 1, and each decode feeds back the
// previous greedy id. With 3 steps the state consumes 6 ids and 4 logits vectors come back, the
// first from the extension.
std::vector<std::vector<float>> continueGreedy(DeepSeekV41Model& model, DeepSeekV41GenerationState& state,
                                               std::int64_t first, int steps) {
    std::vector<std::vector<float>> logits;
    DeepSeekV41Step step = model.extend({first, 5, 6}, state, 2);
    logits.push_back(step.logits);
    for (int i = 0; i < steps; ++i) {
        step = model.decode(step.greedyTokenID, state);
        logits.push_back(step.logits);
    }
    return logits;
}

TEST(V41ModelSession, AWrittenStateRestoresAndContinuesBitIdentically) {
    DeepSeekV41Model& model = *shared().model;
    struct Case {
        const char* name;
        std::int64_t prompt;
        std::optional<std::int64_t> passTokens;
        std::vector<std::int64_t> later;  // one extension of these ids, in passes of 2
        int decodes;
    };
    const Case cases[] = {
        {"one id, below every ratio", 1, std::nullopt, {}, 0},
        {"two ids, at the ratio", 2, 1, {}, 1},
        {"nine ids in passes of 4, beyond the window", 9, 4, {}, 2},
        {"a later block and decodes", 6, std::nullopt, {11, 12, 13}, 2},
        {"twelve ids at once", 12, std::nullopt, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [step, live] = model.prefill(promptIDs(c.prompt, unitConfig().vocabularySize), 40, c.passTokens);
        // The step is overwritten by each later pass, so its greedy id always belongs to the last
        // position the live state consumed.
        if (!c.later.empty()) step = model.extend(c.later, live, 2);
        for (int i = 0; i < c.decodes; ++i) step = model.decode(step.greedyTokenID, live);

        const std::string path = sessionPath("continue");
        const DeepSeekV41SessionSnapshotSummary summary =
            DeepSeekV41SessionState::write(live, model.config(), sessionBinding, sessionRevision, path);
        EXPECT_EQ(summary.positions, live.nextPosition);
        // The last argument is the length of the prompt alone, not of everything consumed: in the
        // fourth case it is 6, while the live state stands at 6 + 3 + 2 = 11.
        DeepSeekV41GenerationState restored =
            DeepSeekV41SessionState::read(path, model.sessionModel(), sessionBinding, sessionRevision, 40, c.prompt);
        EXPECT_EQ(restored.consumedTokenIDs, live.consumedTokenIDs);
        EXPECT_EQ(restored.nextPosition, live.nextPosition);
        EXPECT_EQ(restored.laterBlockSpans, live.laterBlockSpans);
        EXPECT_EQ(restored.prefillPassTokenCount, live.prefillPassTokenCount);
        const auto* liveHasher = live.engramIndices->restorable();
        const auto* restoredHasher = restored.engramIndices->restorable();
        // An assertion that ends the test, since the pointer is dereferenced next.
        ASSERT_NE(restoredHasher, nullptr);
        EXPECT_EQ(restoredHasher->restorableState(), liveHasher->restorableState());

        // Both states start from the same id and are compared without tolerance. The live state
        // moves on here, so the field checks above have to come first.
        const auto expected = continueGreedy(model, live, step.greedyTokenID, 3);
        EXPECT_EQ(continueGreedy(model, restored, step.greedyTokenID, 3), expected);
        // The cases share one path; removing the file keeps a case from reading its predecessor's
        // state.
        fs::remove(path);
    }
}

TEST(V41ModelSession, AStateAFailedPassLeftHalfAdvancedIsNotWritten) {
    DeepSeekV41Model& model = *shared().model;
    auto [step, state] = model.prefill(promptIDs(4, unitConfig().vocabularySize), 20, std::nullopt);
    const std::string path = sessionPath("refused");
    // A good file is put at the path first, so that the refused write has something it could
    // damage.
    DeepSeekV41SessionState::write(state, model.config(), sessionBinding, sessionRevision, path);
    // A type local to this test, so the expectation below can't be met by an error from the model
    // itself.
    struct Stop {};
    int checks = 0;
    EXPECT_THROW(model.decode(step.greedyTokenID, state,
                              [&] {
                                  // Two checks pass and the third throws, which stops the decode
                                  // partway. Were the check called fewer than three times, nothing
                                  // would be thrown and the expectation would fail.
                                  if (++checks == 3) throw Stop{};
                              }),
                 Stop);
    try {
        DeepSeekV41SessionState::write(state, model.config(), sessionBinding, sessionRevision, path);
        ADD_FAILURE() << "a half-advanced state was written";
    } catch (const DeepSeekV41SessionRefusal& refusal) {
        EXPECT_EQ(refusal.field(), "state");
    }
    const DeepSeekV41GenerationState earlier =
        DeepSeekV41SessionState::read(path, model.sessionModel(), sessionBinding, sessionRevision, 20, 4);
    // Position 4 is the prompt's end, before the decode that was stopped.
    EXPECT_EQ(earlier.nextPosition, 4) << "the earlier file stays whole";
    fs::remove(path);
}

}  // namespace
}  // namespace corvane
