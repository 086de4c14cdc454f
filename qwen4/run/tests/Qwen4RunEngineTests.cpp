/*
 * Runs the engine over a tiny generated model and checks what a caller sees of a run: the events
 * in order, the final summary or error, and the conversation left in the held slot. Each test
 * builds a Tree, passes one or more requests through run(), which flattens the event stream into
 * an Outcome, and then asserts on that. Runs over the same Tree share its held slot, so in the
 * multi-turn tests the order of the runs is part of the test. Probes with a scripted footprint let
 * a test cancel, or go over budget, at a chosen sample.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/testing/Qwen4ChatFiles.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/run/Qwen4RunEngine.hpp"
#include "qwen4/run/Qwen4RunTurnReporter.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using qwen4runtesting::steadyFootprintProbes;
using qwen4runtesting::Tree;

// What one run sent, in a form that compares easily. A cancelled run and a finished one both fill
// summary, so only the last entry of events tells them apart; error is filled when the stream ends
// by throwing.
struct Outcome {
    std::vector<std::string> events;
    // Each token event's seconds since the token before, and each telemetry value.
    std::vector<double> tokenSeconds;
    std::vector<RunTelemetry> telemetry;
    std::optional<RunSummary> summary;
    std::optional<RunError> error;
};

// Runs one request to its end and collects its events. Pass the latch that a probe hook cancels,
// or the run will not see the cancellation. The request is taken by value, so a test can hand the
// same one to two runs.
Outcome run(const Tree& tree, RunRequest request, std::optional<Qwen4ChatContext> chat,
            std::shared_ptr<RunCancellationLatch> latch = std::make_shared<RunCancellationLatch>(),
            Qwen4RunProbes probes = Qwen4RunProbes::machine(), bool uncachedReads = false) {
    auto [events, continuation] = AsyncStream<RunEvent>::make();
    // Each run gets new settings, but they carry the tree's one held slot, which is how a later
    // run finds the conversation of an earlier one.
    Qwen4RunSettings settings = tree.settings(std::move(chat));
    settings.uncachedReads = uncachedReads;
    Qwen4RunEngine engine(std::move(request), RunHandleID::random(), std::move(settings),
                          qwen4runtesting::cancellationOver(latch), continuation, std::chrono::system_clock::now(),
                          std::move(probes));
    // The stream is first read after execute() returns, on this same thread, so everything the
    // engine sends has to wait in the stream until then.
    engine.execute();
    Outcome outcome;
    try {
        // Event kinds not matched below are dropped without a trace, so an expected event list
        // says nothing about them.
        while (auto event = events.next()) {
            if (const auto* p = event->as<RunEvent::Phase>()) outcome.events.push_back("phase " + p->phase.detail);
            // Log lines are cut to their first 7 characters because the rest holds figures that
            // vary: "plan: everything" becomes "log plan: e", and a line starting "decode " keeps
            // its trailing space.
            if (const auto* l = event->as<RunEvent::Log>()) outcome.events.push_back("log " + l->line.substr(0, 7));
            if (event->as<RunEvent::Accepted>()) outcome.events.push_back("accepted");
            if (const auto* t = event->as<RunEvent::Token>()) {
                outcome.events.push_back("token " + std::to_string(t->token.index));
                outcome.tokenSeconds.push_back(t->token.secondsSincePreviousToken);
            }
            if (const auto* t = event->as<RunEvent::Telemetry>()) {
                outcome.events.push_back("telemetry");
                outcome.telemetry.push_back(t->telemetry);
            }
            if (const auto* c = event->as<RunEvent::Cancelled>()) {
                outcome.events.push_back("cancelled");
                outcome.summary = c->summary;
            }
            if (const auto* f = event->as<RunEvent::Finished>()) {
                outcome.events.push_back("finished");
                outcome.summary = f->summary;
            }
        }
    } catch (const RunError& error) {
        // Only a RunError becomes part of the outcome; another exception type passes through and
        // fails the test. Events received before the error stay in the outcome.
        outcome.error = error;
    }
    return outcome;
}

// Builds the context of one chat turn. `before` is the key of the history up to the user's
// message, which a held state must match to be continued; `through` also covers that message.
Qwen4ChatContext chat(const std::string& before, const std::string& through, std::vector<std::int64_t> continuation) {
    Qwen4ChatContext c;
    c.conversationID = "conversation-1";
    c.historyKeyBeforeUser = before;
    c.historyKeyThroughUser = through;
    c.continuationTokenIDs = std::move(continuation);
    // The answer's text depends only on the token count, so a test can work out the key after the
    // answer without a tokenizer: 3 tokens give "answer of 3".
    c.decodeAnswer = [](const std::vector<std::int64_t>& ids) { return "answer of " + std::to_string(ids.size()); };
    return c;
}

// Looks for the text anywhere in a line; use lineStartingWith where the beginning of the line
// matters.
bool hasLine(const RunSummary& s, const std::string& text) {
    return std::any_of(s.lines.begin(), s.lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Holds no state of its own: each test makes its own Tree, so no held conversation or published
// copy passes from one test to another.
class Qwen4RunEngineTest : public ::testing::Test {};

TEST_F(Qwen4RunEngineTest, AGoldenEventOrderWithoutAChatHoldsNothing) {
    const Tree tree;
    const auto outcome = run(tree, tree.request({3, 4, 5, 6, 7}), std::nullopt);
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    ASSERT_TRUE(outcome.summary);
    std::vector<std::string> expected{"phase opening the container",
                                      "log plan: e",
                                      "log read pi",
                                      "phase loading everything",
                                      "log streams",
                                      "log held: l",
                                      "accepted",
                                      "phase pass 1 of 1"};
    const auto n = outcome.summary->tokenIDs.size();
    // The token count comes from the run, because a stop id may end it before the limit of 3. With
    // n = 2 the loop expects token 0, telemetry, phase token 1, then the decode log, token 1,
    // telemetry, phase token 2.
    for (std::size_t i = 0; i < n; ++i) {
        // Each decode pass logs what its one-token step cost before its token.
        if (i > 0) expected.push_back("log decode ");
        expected.push_back("token " + std::to_string(i));
        expected.push_back("telemetry");
        expected.push_back("phase token " + std::to_string(i + 1));
    }
    expected.push_back("log read pa");
    expected.push_back("log one-tok");
    expected.push_back("finished");
    EXPECT_EQ(outcome.events, expected);
    // Without a chat there is no conversation to keep, so the slot stays empty after a run that
    // finished.
    EXPECT_FALSE(tree.held->heldConversationID());
    EXPECT_TRUE(hasLine(*outcome.summary, "budget: peak "));
}

// Every token is timed from the one before it, and the run's figures are those times: the first
// token's is the prefill's, the others add up to the decode's.
TEST_F(Qwen4RunEngineTest, TheTokensTimesAreThePrefillAndDecodeFigures) {
    const Tree tree;
    const auto outcome = run(tree, tree.request({3, 4, 5, 6, 7}), std::nullopt);
    ASSERT_TRUE(outcome.summary) << (outcome.error ? outcome.error->what() : "");
    const std::size_t tokens = outcome.summary->tokenIDs.size();
    // One time and one telemetry value per token; the loop indexes both lists by token and would
    // read past their ends if either were shorter.
    ASSERT_EQ(outcome.tokenSeconds.size(), tokens);
    ASSERT_EQ(outcome.telemetry.size(), tokens);
    double decode = 0;
    for (std::size_t i = 0; i < tokens; ++i) {
        SCOPED_TRACE(i);
        const RunTelemetry& t = outcome.telemetry[i];
        EXPECT_GT(outcome.tokenSeconds[i], 0.0);
        // Token 0 is left out, since its time belongs to the prefill. With times 0.5, 0.1 and 0.2
        // s, the telemetry of token 2 must say prefill 0.5, decode 0.3 and 2 decode tokens
        // completed.
        if (i > 0) decode += outcome.tokenSeconds[i];
        EXPECT_EQ(t.phase, i == 0 ? "prefill" : "decode");
        EXPECT_EQ(t.generationStage, i == 0 ? RunGenerationStage::prefill : RunGenerationStage::decode);
        EXPECT_EQ(t.prefillSeconds, outcome.tokenSeconds[0]);
        // An absent value reads as -1, which no sum of times can equal, so a missing figure fails
        // here even at token 0, where the sum is 0.
        EXPECT_DOUBLE_EQ(t.decodeSeconds.value_or(-1), decode);
        EXPECT_EQ(t.decodeTokensCompleted, static_cast<std::int64_t>(i));
        EXPECT_TRUE(t.byteAccountingReported.value_or(false));
        EXPECT_GT(t.bytes.totalBytesRead, 0u);
    }
    const RunTelemetry& final = outcome.summary->finalTelemetry;
    EXPECT_EQ(final.phase, "finished");
    EXPECT_EQ(final.generationStage, RunGenerationStage::terminal);
    EXPECT_DOUBLE_EQ(final.decodeSeconds.value_or(-1), decode);
    // Nothing may be read, or counted, between the last token's telemetry and the summary.
    EXPECT_EQ(final.bytes, outcome.telemetry.back().bytes);
}

TEST_F(Qwen4RunEngineTest, TheNextTurnContinuesFromTheHeldState) {
    const Tree tree;
    // Keys form a chain, each made from the one before plus a role and a text: root, then the
    // user's "one", then the assistant's answer. A turn continues only if its `before` key is the
    // one the held state ended on.
    const std::string root = Qwen4ChatHistory::rootKey("off");
    const std::string user1 = Qwen4ChatHistory::key(root, "user", "one");
    const auto first = run(tree, tree.request({3, 4, 5, 6, 7}), chat(root, user1, {9, 10}));
    ASSERT_TRUE(first.summary) << (first.error ? first.error->what() : "no summary");
    EXPECT_EQ(tree.held->heldConversationID(), "conversation-1");

    // Rebuilds the key the engine reached by itself, from the text decodeAnswer gave it. A
    // different wording here would make the second turn prefill instead of continue.
    const std::string afterAnswer =
        Qwen4ChatHistory::key(user1, "assistant", "answer of " + std::to_string(first.summary->tokenIDs.size()));
    const auto second = run(tree, tree.request({1, 2, 3, 4, 5, 6, 7, 8}),
                            chat(afterAnswer, Qwen4ChatHistory::key(afterAnswer, "user", "two"), {9, 10}));
    ASSERT_TRUE(second.summary) << (second.error ? second.error->what() : "no summary");
    EXPECT_TRUE(hasLine(*second.summary, "continued from the held state"));
    EXPECT_TRUE(hasLine(*second.summary, "turn 2: fed "));
    // No loading phase: the held model stays.
    EXPECT_EQ(std::count(second.events.begin(), second.events.end(), "phase loading everything"), 0);

    // A history that does not match is prefilled again.
    const auto third = run(tree, tree.request({1, 2, 3}), chat(root, user1, {9, 10}));
    // The slot now stands after two turns while this request starts from the root again, so the
    // turn count goes back to 1 and all 3 prompt ids are fed.
    ASSERT_TRUE(third.summary);
    EXPECT_TRUE(hasLine(*third.summary, "the held state does not continue this history; it is prefilled again"));
    EXPECT_TRUE(hasLine(*third.summary, "prefilled from the conversation"));
    EXPECT_TRUE(hasLine(*third.summary, "turn 1: fed 3 ids"));
}

TEST_F(Qwen4RunEngineTest, ARunWithoutAChatLeavesTheHeldConversationAlone) {
    const Tree tree;
    const std::string root = Qwen4ChatHistory::rootKey("off");
    const std::string user1 = Qwen4ChatHistory::key(root, "user", "one");
    const auto first = run(tree, tree.request({3, 4, 5}), chat(root, user1, {9, 10}));
    ASSERT_TRUE(first.summary) << (first.error ? first.error->what() : "");
    const auto plain = run(tree, tree.request({6, 7}), std::nullopt);
    ASSERT_TRUE(plain.summary) << (plain.error ? plain.error->what() : "");
    // The plain run neither empties the slot nor replaces what it holds; the chat turn below then
    // shows that the state itself is still usable, not just its id.
    EXPECT_EQ(tree.held->heldConversationID(), "conversation-1");

    const std::string afterAnswer =
        Qwen4ChatHistory::key(user1, "assistant", "answer of " + std::to_string(first.summary->tokenIDs.size()));
    const auto second = run(tree, tree.request({1, 2, 3}), chat(afterAnswer, afterAnswer, {9, 10}));
    ASSERT_TRUE(second.summary) << (second.error ? second.error->what() : "");
    EXPECT_TRUE(hasLine(*second.summary, "continued from the held state"));
}

TEST_F(Qwen4RunEngineTest, AlternatingConversationsNeverContinueEachOther) {
    const Tree tree;
    const std::string root = Qwen4ChatHistory::rootKey("off");
    // The id serves both as the conversation's id and as the user's text, so the two conversations
    // differ in their keys as well as their ids.
    const auto chatOf = [&](const std::string& id, const std::string& before, std::vector<std::int64_t> continuation) {
        auto c = chat(before, Qwen4ChatHistory::key(before, "user", id), std::move(continuation));
        c.conversationID = id;
        return c;
    };
    // Gives the key after a conversation's first answer. It reads the summary without checking it,
    // so call it only once the first runs are known to have one.
    const auto answered = [&](const std::string& id, const Outcome& o) {
        return Qwen4ChatHistory::key(Qwen4ChatHistory::key(root, "user", id), "assistant",
                                     "answer of " + std::to_string(o.summary->tokenIDs.size()));
    };
    const auto a1 = run(tree, tree.request({3, 4, 5}), chatOf("a", root, {}));
    const auto b1 = run(tree, tree.request({5, 4, 3}), chatOf("b", root, {}));
    ASSERT_TRUE(a1.summary && b1.summary);
    EXPECT_EQ(tree.held->heldConversationID(), "b");
    // Each conversation's next turn finds the other's state in the slot: it is dropped, not continued.
    for (const auto& [id, previous] : {std::pair<std::string, const Outcome*>{"a", &a1}, {"b", &b1}}) {
        SCOPED_TRACE(id);
        // Each turn offers the correct key for its own conversation, so only the other one's
        // presence in the slot prevents continuing. "a" finds "b" and takes its place, then "b"
        // finds "a".
        const auto next = run(tree, tree.request({3, 4, 5, 6, 7}), chatOf(id, answered(id, *previous), {6, 7}));
        ASSERT_TRUE(next.summary) << (next.error ? next.error->what() : "");
        EXPECT_TRUE(hasLine(*next.summary, "prefilled from the conversation"));
        // 5 is the length of the whole prompt; the two continuation ids {6, 7} are for a state
        // that can be continued.
        EXPECT_TRUE(hasLine(*next.summary, "turn 1: fed 5 ids"));
        EXPECT_EQ(tree.held->heldConversationID(), id);
    }
}

// Probes whose footprint sample runs `hook` with the count of samples taken so far.
Qwen4RunProbes hookedProbes(std::function<std::optional<ProcessFootprint>(int)> hook) {
    auto probes = Qwen4RunProbes::machine();
    // The count is shared by pointer because the probe function may be copied; with a plain
    // captured int each copy would count for itself. It is raised before the call, so the hook
    // sees 1 at the first sample.
    auto count = std::make_shared<int>(0);
    probes.footprint = [hook, count] { return hook(++*count); };
    return probes;
}

TEST_F(Qwen4RunEngineTest, CancellingDuringDecodeHoldsTheConversation) {
    const Tree tree;
    auto latch = std::make_shared<RunCancellationLatch>();
    std::vector<std::int64_t> generatedAtCancel;
    // Samples: entry, first budget check, before the one prefill pass, the first token's telemetry,
    // then the check before the first decode step: the latch is set just before it.
    const auto probes = hookedProbes([latch](int n) {
        // Sample 4 belongs to the first token's telemetry, so that token is already made when the
        // latch is set and the run stops with exactly one. A change in how often the engine
        // samples the footprint moves this point, and the number must follow.
        if (n == 4) latch->cancel();
        return ProcessFootprint::current();
    });
    const std::string root = Qwen4ChatHistory::rootKey("off");
    const auto outcome = run(tree, tree.request({3, 4, 5}), chat(root, root, {9}), latch, probes);
    ASSERT_TRUE(outcome.summary) << (outcome.error ? outcome.error->what() : "");
    EXPECT_EQ(outcome.events.back(), "cancelled");
    EXPECT_EQ(outcome.summary->headline, "Qwen4 stopped after 1 token(s)");
    // The prompt had been consumed, so the state matches a known history and stays available for
    // the next turn, although the run was cancelled.
    EXPECT_EQ(tree.held->heldConversationID(), "conversation-1");
}

TEST_F(Qwen4RunEngineTest, CancellingBeforeThePromptIsConsumedHoldsNothing) {
    const Tree tree;
    // The latch is set at the first budget check, so the turn stops at the checkpoint before its one
    // prefill pass: the prompt never reached the state, and no key may claim the user turn.
    auto latch = std::make_shared<RunCancellationLatch>();
    const auto probes = hookedProbes([latch](int n) {
        if (n == 2) latch->cancel();
        return ProcessFootprint::current();
    });
    const std::string root = Qwen4ChatHistory::rootKey("off");
    const auto outcome = run(tree, tree.request({3, 4, 5}), chat(root, root, {9}), latch, probes);
    // Checked first because back() on an empty list is undefined, and this test does not require a
    // summary.
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back(), "cancelled");
    EXPECT_FALSE(tree.held->heldConversationID());
}

TEST_F(Qwen4RunEngineTest, BudgetExceededAtTheKthCheck) {
    const Tree tree;
    // In the sample order given for the decode cancellation above, 2, 3 and 5 are the budget
    // checks: the first one, the one before the prefill pass and the one before the first decode
    // step. Samples 1 and 4 are the entry and a telemetry sample.
    for (int k : {2, 3, 5}) {
        SCOPED_TRACE(k);
        const auto probes = hookedProbes([k](int n) {
            auto sample = ProcessFootprint::current();
            // The added 4,000,000,000 bytes exceed the request's budget of 3,000,000,000 on their
            // own, whatever the test process really uses. The footprint stays high from sample k
            // on.
            if (sample && n >= k) sample->footprintBytes += 4'000'000'000;
            return sample;
        });
        const auto outcome =
            run(tree, tree.request({3, 4, 5}), std::nullopt, std::make_shared<RunCancellationLatch>(), probes);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(std::holds_alternative<RunError::BudgetExceeded>(outcome.error->errorCase()))
            << outcome.error->what();
        EXPECT_FALSE(outcome.summary);
    }
}

TEST_F(Qwen4RunEngineTest, ARungChangeLetsTheHeldModelGoAndKeepsTheConversation) {
    const Tree tree;
    const auto settings = tree.settings(std::nullopt);
    // Admits the same container the runs will use, under the same settings, so that the budgets
    // computed from its ladder fit the plans the engine makes.
    const auto container = Qwen4ProductArtifact::admitContainer(
        tree.authority, settings.source, settings.publication.repoID, settings.publication.revision, settings.rankFile);
    const auto ladder = Qwen4DialLadder::of(*container, settings.policy, std::nullopt);
    // Below what everything needs at a single position, so below its need at the second turn's reach.
    const std::uint64_t belowEverything = ladder.plan(Qwen4MemoryRung::everything, 1, 0).requiredBudgetBytes() - 1;
    // A steady footprint, so that only the plan decides.
    const auto steady = steadyFootprintProbes();

    const std::string root = Qwen4ChatHistory::rootKey("off");
    const std::string user1 = Qwen4ChatHistory::key(root, "user", "one");
    // The default budget has room for everything; this puts a fully loaded model in the slot,
    // which the second turn then cannot keep.
    const auto first = run(tree, tree.request({3, 4, 5}), chat(root, user1, {9, 10}),
                           std::make_shared<RunCancellationLatch>(), steady);
    ASSERT_TRUE(first.summary) << (first.error ? first.error->what() : "");
    EXPECT_TRUE(hasLine(*first.summary, "plan: everything"));
    const std::string afterAnswer =
        Qwen4ChatHistory::key(user1, "assistant", "answer of " + std::to_string(first.summary->tokenIDs.size()));
    // One byte too little for the rung the held model was opened at, so the engine has to plan a
    // lower one for the same conversation.
    const auto second = run(tree, tree.request({3}, belowEverything), chat(afterAnswer, afterAnswer, {9, 10}),
                            std::make_shared<RunCancellationLatch>(), steady);
    ASSERT_TRUE(second.summary) << (second.error ? second.error->what() : "");
    ASSERT_FALSE(second.summary->lines.empty());
    const std::string plan = second.summary->lines.front();
    EXPECT_EQ(plan.rfind("plan: ", 0), 0u) << plan;
    EXPECT_FALSE(hasLine(*second.summary, "plan: everything")) << plan;
    // Takes the rung's name from between "plan: ", 6 characters, and the first comma: in "plan:
    // floor, ..." the comma is at 11, so 5 characters are taken. The test does not fix which lower
    // rung is chosen.
    const std::string rung = plan.substr(6, plan.find(',') - 6);
    EXPECT_TRUE(hasLine(*second.summary, "continued from the held state"));
    EXPECT_TRUE(hasLine(*second.summary, "turn 2: fed "));
    // The model is loaded once more at the new rung, while the lines above show that the
    // conversation carried on as turn 2 and was not prefilled.
    EXPECT_EQ(std::count(second.events.begin(), second.events.end(), "phase loading " + rung), 1);
}

// Returns the first line that begins with the prefix, or an empty string if there is none; a
// prefix check on that result then fails.
std::string lineStartingWith(const RunSummary& s, const std::string& prefix) {
    for (const std::string& line : s.lines) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

// One budget level for the read test; name becomes the suffix of the test's name.
struct ReadRouteCase {
    const char* name;
    // The floor rung, so that every dense item, head window and expert tile streams; else
    // everything resident (read once, when the model opens).
    bool floor;
};

class Qwen4RunEngineReadsTest : public Qwen4RunEngineTest, public ::testing::WithParamInterface<ReadRouteCase> {};

// Uncached reads change nothing the model computes: the same ids as a page-cache run of the same
// plan; the finished run names its read path, with the bytes each route served when uncached.
TEST_P(Qwen4RunEngineReadsTest, UncachedReadsGiveTheSameIdsAndNameTheirRoutes) {
    const Tree tree;
    // Enough for everything to be resident; the floor case replaces it below.
    std::uint64_t budget = 3'000'000'000;
    if (GetParam().floor) {
        const Qwen4RunSettings settings = tree.settings(std::nullopt);
        const auto container =
            Qwen4ProductArtifact::admitContainer(tree.authority, settings.source, settings.publication.repoID,
                                                 settings.publication.revision, settings.rankFile);
        const auto ladder = Qwen4DialLadder::of(*container, settings.policy, std::nullopt);
        // Between the floor's and the next rung's least need at the turn's reach.
        const std::uint64_t floorNeed = ladder.plan(Qwen4MemoryRung::floor, 8, 0).requiredBudgetBytes();
        const std::uint64_t denseNeed = ladder.plan(Qwen4MemoryRung::layerDense, 8, 0).requiredBudgetBytes();
        // Also protects the unsigned subtraction below from wrapping around. With needs of 100 and
        // 160 the budget is 130: enough for the floor, too little for the next rung.
        ASSERT_LT(floorNeed, denseNeed);
        budget = floorNeed + (denseNeed - floorNeed) / 2;
    }
    const auto steady = steadyFootprintProbes();
    auto request = tree.request({3, 4, 5, 6, 7}, budget);
    request.maximumNewTokens = 4;
    // The two runs differ only in the last argument, so a difference in ids can come only from the
    // read path. The steady footprint keeps the process's own memory from stopping either run.
    const auto cached = run(tree, request, std::nullopt, std::make_shared<RunCancellationLatch>(), steady, false);
    const auto uncached = run(tree, request, std::nullopt, std::make_shared<RunCancellationLatch>(), steady, true);
    ASSERT_TRUE(cached.summary) << (cached.error ? cached.error->what() : "");
    ASSERT_TRUE(uncached.summary) << (uncached.error ? uncached.error->what() : "");
    const std::string rung = GetParam().floor ? "plan: floor" : "plan: everything";
    EXPECT_EQ(lineStartingWith(*uncached.summary, "plan: ").rfind(rung, 0), 0u);
    EXPECT_EQ(cached.summary->tokenIDs, uncached.summary->tokenIDs);
    // The run must reach its limit of 4: the first id comes from the prefill, which leaves the 3
    // decode steps expected in the last check.
    EXPECT_EQ(uncached.summary->tokenIDs.size(), 4u);

    EXPECT_EQ(lineStartingWith(*cached.summary, "read path: ").rfind("read path: page cache: dense ", 0), 0u);
    const std::string line = lineStartingWith(*uncached.summary, "read path: ");
    EXPECT_EQ(line.rfind("read path: uncached: dense ", 0), 0u) << line;
    EXPECT_NE(line.find(" through the cache; "), std::string::npos) << line;
    // The decode's reads, from the run's one pipeline (routed experts' tiles at the floor; resident
    // experts read nothing), and the shares.
    const std::string decode = lineStartingWith(*uncached.summary, "decode reads: ");
    // An empty line here would make the substr below throw, as its start would lie past the end.
    ASSERT_FALSE(decode.empty());
    const nlohmann::json reads = nlohmann::json::parse(decode.substr(std::string("decode reads: ").size()));
    // Compares two truth values, so it works in both directions: expert bytes must have landed at
    // the floor, and none may have with everything resident. at() throws if a key is missing,
    // which also fails the test.
    EXPECT_EQ(reads.at("counters").at("kinds").at("expert").at("bytesLanded").get<std::uint64_t>() > 0,
              GetParam().floor);
    EXPECT_TRUE(reads.contains("shares"));
    EXPECT_TRUE(reads.contains("arena"));
    // Bytes were read and counted on both sides.
    EXPECT_NE(line, "read path: " + Qwen4RunLines::readPath(true, ReadPipelineCounters{}));
    const std::string checks = lineStartingWith(*uncached.summary, "per-token checks: ");
    EXPECT_NE(checks.find(" s over 3 decode steps"), std::string::npos) << checks;
}

// The last argument names the instances "floor" and "everything" instead of 0 and 1; the names
// must be unique and made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Rungs, Qwen4RunEngineReadsTest,
                         ::testing::Values(ReadRouteCase{"floor", true}, ReadRouteCase{"everything", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Qwen4RunEngineTest, Refusals) {
    const Tree tree;
    // A budget of 10 bytes is refused as below the minimum, a different error from BudgetExceeded,
    // which a run gets when its footprint grows too large on the way.
    const auto small = run(tree, tree.request({3, 4, 5}, 10), std::nullopt);
    ASSERT_TRUE(small.error);
    EXPECT_TRUE(std::holds_alternative<RunError::BudgetBelowMinimum>(small.error->errorCase())) << small.error->what();
    EXPECT_FALSE(small.summary);
    // Starts as a valid request and changes only the prompt's kind, so nothing else can be the
    // reason for the refusal.
    auto text = tree.request({1});
    text.prompt = Prompt::text("hello");
    const auto refused = run(tree, text, std::nullopt);
    ASSERT_TRUE(refused.error);
    // Compares the whole error, message included, so rewording the engine's message requires a
    // change here.
    EXPECT_EQ(*refused.error, RunError(RunError::PromptNotSupported{"Qwen4 takes token ids"}));
}

}  // namespace
}  // namespace corvane
