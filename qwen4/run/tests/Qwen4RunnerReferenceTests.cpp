// The Qwen4 runner end to end on the generated chat preset, held to the float64 reference: a chat
// turn's ids are the reference's greedy ids after its prompt, and the next turn, continued from the
// held state, feeds only the answer's pending id (closed by the end-of-turn id) and the
// continuation ids, and its ids are the reference's after that whole sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qwen4/reference/Qwen4ModelReference.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "tokenizers/qwen4/Qwen4ChatEncoding.hpp"

namespace corvane {
namespace {

using qwen4runtesting::steadyFootprintProbes;
using qwen4runtesting::Tree;

// Both turns and the reference use this same limit; the position counts below are derived from it.
constexpr std::int64_t newTokens = 4;
constexpr Qwen4ReasoningEffort effort = Qwen4ReasoningEffort::off;

// The same stop ids are given to the runner in settings(), so the reference's answer and the
// runner's end at the same id.
bool isChatStop(std::int64_t id) {
    const auto& stops = Qwen4DecodeRunner::defaultStopTokenIDs();
    return std::find(stops.begin(), stops.end(), id) != stops.end();
}

// The reference's greedy ids after `fed`, up to and including the first stop id, at most `count`.
std::vector<std::int64_t> referenceAnswer(const std::vector<std::int64_t>& fed, std::int64_t count) {
    // The answers are kept because the test asks for the same prompt once per rung. The key is fed
    // alone, without count, so callers have to agree on count; both calls here pass newTokens.
    static std::map<std::vector<std::int64_t>, std::vector<std::int64_t>> answers;
    auto found = answers.find(fed);
    if (found == answers.end()) {
        // Built once, on the first miss, from the same preset tree that the runner loads.
        static const qwenreference::Qwen4ModelReference reference(qwen4runtesting::chatPresetTree().string());
        std::vector<std::int64_t> ids;
        for (const std::int64_t id : reference.greedyTokens(fed, count)) {
            // Pushed before the stop test, so the stop id is part of the answer, as it is in the
            // runner's tokenIDs.
            ids.push_back(id);
            if (isChatStop(id)) break;
        }
        found = answers.emplace(fed, std::move(ids)).first;
    }
    return found->second;
}

// What one run left behind. A run that fails leaves summary empty and its message in error, so the
// tests assert summary first and print error when it is missing.
struct TurnResult {
    std::vector<std::int64_t> tokenIDs;  // from the token events
    std::vector<std::string> phases;
    std::optional<RunSummary> summary;
    std::string error;
};

bool linesHold(const RunSummary& summary, const std::string& text) {
    return std::any_of(summary.lines.begin(), summary.lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The tree, and with it the holder of conversation states, is shared by the whole process. Held
// state therefore outlives a runner, which is what lets a second runner continue a conversation,
// and it has to be released before and after a test so that none leaks into another.
class Qwen4RunnerReferenceTest : public ::testing::Test {
protected:
    void SetUp() override { tree().held->releaseAll(); }
    void TearDown() override { tree().held->releaseAll(); }

    static const Tree& tree() {
        static const Tree shared(qwen4runtesting::chatPresetTree());
        return shared;
    }
    static const Qwen4Tokenizer& tokenizer() {
        static const Qwen4Tokenizer shared(qwen4runtesting::fileText(tree().source / "tiktoken.model"));
        return shared;
    }

    static Qwen4RunSettings settings(std::optional<Qwen4ChatContext> chat) {
        Qwen4RunSettings s = tree().settings(std::move(chat));
        s.stopTokenIDs = Qwen4DecodeRunner::defaultStopTokenIDs();
        return s;
    }

    // The budget at which `rung` is the richest plan for a turn reaching `positions` that prefills
    // `prefillTokens` ids: that rung's own requirement, or ample room for everything.
    static std::uint64_t budgetFor(Qwen4MemoryRung rung, std::int64_t positions, std::int64_t prefillTokens) {
        // No rung is richer than everything, so any budget large enough selects it and no exact
        // price is needed.
        if (rung == Qwen4MemoryRung::everything) return 3'000'000'000;
        // A price needs no conversation, so the settings are made without a chat context. They
        // still supply the container's source and the policy from which the ladder is built.
        const auto s = settings(std::nullopt);
        const auto container = Qwen4ProductArtifact::admitContainer(tree().authority, s.source, s.publication.repoID,
                                                                    s.publication.revision, s.rankFile);
        // With no budget given the plan is made as for 0 and then asked what it requires. A budget
        // of just that amount fits this rung, and the test relies on the richer rungs needing
        // more.
        return Qwen4DialLadder::of(*container, s.policy, std::nullopt)
            .plan(rung, positions, std::nullopt, prefillTokens)
            .requiredBudgetBytes();
    }

    static TurnResult runTurn(Qwen4ChatContext chat, std::vector<std::int64_t> prompt, std::uint64_t budget) {
        // Each turn gets a new runner. Whatever the second turn continues from must come from the
        // tree's held state, not from this object.
        Qwen4DecodeRunner runner(settings(std::move(chat)), steadyFootprintProbes());
        RunRequest request = tree().request(std::move(prompt), budget);
        request.maximumNewTokens = newTokens;
        RunSession session = runner.start(request);
        TurnResult result;
        try {
            // Reads until the stream ends. A failed run throws out of next(), which keeps the ids
            // and phases gathered so far and records the message.
            while (auto event = session.events.next()) {
                if (const auto* t = event->as<RunEvent::Token>()) result.tokenIDs.push_back(t->token.tokenID);
                if (const auto* p = event->as<RunEvent::Phase>()) result.phases.push_back(p->phase.detail);
                if (const auto* f = event->as<RunEvent::Finished>()) result.summary = f->summary;
            }
        } catch (const std::exception& error) {
            result.error = error.what();
        }
        return result;
    }

    static Qwen4ChatContext context(const std::string& before, const std::string& userText,
                                    std::vector<std::int64_t> continuation) {
        Qwen4ChatContext c;
        c.conversationID = "reference-conversation";
        c.historyKeyBeforeUser = before;
        // The key is chained: the text is added to the key of everything before it. The next
        // turn's key must extend this one with the answer, or the held state will not be
        // recognized as the same conversation.
        c.historyKeyThroughUser = Qwen4ChatHistory::key(before, "user", userText);
        c.continuationTokenIDs = std::move(continuation);
        c.decodeAnswer = [](const std::vector<std::int64_t>& ids) { return answerText(ids); };
        return c;
    }

    // Leaves out the stop id and all after it. The context's decodeAnswer, the second turn's
    // history key and the assistant message of its prompt all use this one function, so the three
    // agree on the answer's text.
    static std::string answerText(const std::vector<std::int64_t>& ids) {
        std::vector<std::int64_t> answer;
        for (const std::int64_t id : ids) {
            if (isChatStop(id)) break;
            answer.push_back(id);
        }
        return tokenizer().decode(std::span<const std::int64_t>(answer));
    }
};

TEST_F(Qwen4RunnerReferenceTest, TwoTurnsEqualTheReferenceAtEveryRung) {
    const std::vector<std::int64_t> prompt1 =
        Qwen4ChatEncoding{{Qwen4ChatMessage::user("hello")}, effort, true}.encode(tokenizer());
    const std::vector<std::int64_t> continuation =
        Qwen4ChatEncoding::continuationTokenIDs("again", effort, tokenizer());
    const std::int64_t endOfTurn = Qwen4DecodeRunner::defaultStopTokenIDs().front();
    const std::string root = Qwen4ChatHistory::rootKey(rawValue(effort));

    for (const Qwen4MemoryRung rung : {Qwen4MemoryRung::floor, Qwen4MemoryRung::layerDense,
                                       Qwen4MemoryRung::layerDenseAndHead, Qwen4MemoryRung::everything}) {
        const std::string rungName(rawValue(rung));
        SCOPED_TRACE(rungName);
        // Drops the state left by the previous rung. It carries the same conversation id, and this
        // rung's first turn has to prefill its prompt from the start.
        tree().held->releaseAll();

        // The last generated id is not fed, hence the - 1: a prompt of 10 ids with 4 new ones
        // reaches 13 positions.
        const auto reach1 = static_cast<std::int64_t>(prompt1.size()) + newTokens - 1;
        const TurnResult first = runTurn(context(root, "hello", {}), prompt1,
                                         budgetFor(rung, reach1, static_cast<std::int64_t>(prompt1.size())));
        ASSERT_TRUE(first.summary) << first.error;
        const std::string plan1 = first.summary->lines.front();
        // rfind with position 0 matches at the start of the line and nowhere else, so this is a
        // prefix test on rung and positions.
        EXPECT_EQ(plan1.rfind("plan: " + rungName + ", " + std::to_string(reach1) + " positions", 0), 0u) << plan1;
        EXPECT_TRUE(linesHold(*first.summary, "prefilled from the conversation"));
        EXPECT_EQ(first.tokenIDs, first.summary->tokenIDs);
        const std::vector<std::int64_t> generated1 = first.summary->tokenIDs;
        EXPECT_EQ(generated1, referenceAnswer(prompt1, newTokens));
        ASSERT_FALSE(generated1.empty());
        // Without a held conversation the second turn would prefill everything and the checks on
        // continuing would mean nothing.
        ASSERT_EQ(tree().held->heldConversationID(), "reference-conversation");

        // What the held state must be fed: the answer's last id (not fed yet), the end-of-turn id
        // unless that id is it, then the continuation ids.
        std::vector<std::int64_t> fed{generated1.back()};
        if (generated1.back() != endOfTurn) fed.push_back(endOfTurn);
        fed.insert(fed.end(), continuation.begin(), continuation.end());
        // The whole sequence behind the second answer. The last generated id is left out of the
        // middle part because fed begins with it: an answer a, b, c gives the prompt, then a, b,
        // then c, the end-of-turn id and the continuation. If c is the end-of-turn id, it appears
        // once.
        std::vector<std::int64_t> whole = prompt1;
        whole.insert(whole.end(), generated1.begin(), generated1.end() - 1);
        whole.insert(whole.end(), fed.begin(), fed.end());
        const auto reach2 = static_cast<std::int64_t>(whole.size()) + newTokens - 1;

        const std::string before =
            Qwen4ChatHistory::key(Qwen4ChatHistory::key(root, "user", "hello"), "assistant", answerText(generated1));
        // The whole conversation's prompt, as the chat sends it; the held state is fed only its tail.
        const std::vector<std::int64_t> prompt2 =
            Qwen4ChatEncoding{{Qwen4ChatMessage::user("hello"), Qwen4ChatMessage::assistant(answerText(generated1)),
                               Qwen4ChatMessage::user("again")},
                              effort,
                              true}
                .encode(tokenizer());
        // The budget is priced for prefilling fed.size() ids, though prompt2 holds the whole
        // conversation, because the held state already covers the rest.
        const TurnResult second = runTurn(context(before, "again", continuation), prompt2,
                                          budgetFor(rung, reach2, static_cast<std::int64_t>(fed.size())));
        ASSERT_TRUE(second.summary) << second.error;
        const std::string plan2 = second.summary->lines.front();
        EXPECT_EQ(plan2.rfind("plan: " + rungName + ", " + std::to_string(reach2) + " positions", 0), 0u) << plan2;
        EXPECT_TRUE(linesHold(*second.summary, "continued from the held state"));
        EXPECT_TRUE(linesHold(*second.summary, "turn 2: fed " + std::to_string(fed.size()) + " ids"));
        EXPECT_LE(fed.size(), continuation.size() + 2);
        // No loading phase may appear: the model that made the first answer is still held and must
        // be reused.
        EXPECT_EQ(std::count(second.phases.begin(), second.phases.end(), "loading " + rungName), 0);
        EXPECT_EQ(second.tokenIDs, second.summary->tokenIDs);
        // The reference computes its answer from whole in one go, with no held state, so equality
        // shows that continuing loses and repeats nothing.
        EXPECT_EQ(second.summary->tokenIDs, referenceAnswer(whole, newTokens));
    }
}

}  // namespace
}  // namespace corvane
