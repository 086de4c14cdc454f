/*
 * Drives Qwen4Conversation with FakeTurnModel, whose script maps a position to the id the model
 * picks there and whose decoded list records the ids fed back one by one. Each turn prefills its
 * input and then decodes. The last id of a turn stays pending and is fed at the start of the next
 * turn, so the tests that run several turns on one conversation depend on their order. The later
 * tests cover refused arguments and the JSON form of turns and stop rules.
 */
#include <gtest/gtest.h>

#include "platform/json/StrictReader.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/chat/Qwen4Conversation.hpp"
#include "qwen4/chat/testing/Qwen4FakeTurnModel.hpp"

namespace corvane {
namespace {

using qwen4chattesting::endOfTurn;
using qwen4chattesting::FakeTurnModel;
using qwen4chattesting::secondStop;
using Ids = std::vector<std::int64_t>;

// Each row runs one turn on a fresh model. The first new id comes from the prefill, so n new ids
// need n - 1 decode steps: the fixed-length row generates 4 ids, feeds 3 and leaves 23 pending.
TEST(Qwen4ConversationTest, TheStopRuleTable) {
    // After the 3 prompt ids the model says 20, then the second stop id, then 22, 23, ...
    struct Case {
        const char* name;
        Qwen4StopRule rule;
        // When set, these ids are fed instead of the model's choices, and the turn becomes a
        // forced one whatever rule is passed.
        std::optional<Ids> forced;
        std::int64_t newTokens;
        std::string finishReason;
        // The model's own choices, also in forced turns, where they differ from the ids fed.
        Ids generated;
        Ids decoded;
        // The id that ends the turn without being fed: the last generated one, or in a forced turn
        // the last forced id within the limit. With forced ids 9, 5, 6 and a limit of 2, 9 is fed
        // and 5 is pending.
        std::int64_t pending;
    };
    const Case cases[] = {
        {"end-of-turn stops at a stop id",
         Qwen4StopRule::endOfTurn,
         std::nullopt,
         5,
         "eos",
         {20, secondStop},
         {20},
         secondStop},
        {"end-of-turn within the limit", Qwen4StopRule::endOfTurn, std::nullopt, 1, "length", {20}, {}, 20},
        {"fixed-length feeds a stop id",
         Qwen4StopRule::fixedLength,
         std::nullopt,
         4,
         "length",
         {20, secondStop, 22, 23},
         {20, secondStop, 22},
         23},
        {"forced never ends with eos",
         Qwen4StopRule::endOfTurn,
         Ids{endOfTurn, 5, 6},
         5,
         "forced",
         {20, secondStop, 22},
         {endOfTurn, 5},
         6},
        {"forced cut by the limit", Qwen4StopRule::forced, Ids{9, 5, 6}, 2, "forced", {20, secondStop}, {9}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTurnModel model;
        // The keys count the ids fed so far: 3 is the position after the prompt, and 4 the one
        // after the first decoded id.
        model.script = {{3, 20}, {4, secondStop}, {5, 22}, {6, 23}};
        Qwen4Conversation conversation(model, std::nullopt, {endOfTurn, secondStop});
        const auto turn = conversation.turn({1, 2, 3}, c.newTokens, c.rule, c.forced);
        EXPECT_EQ(turn.finishReason, c.finishReason);
        EXPECT_EQ(turn.generatedTokenIDs, c.generated);
        EXPECT_EQ(model.decoded, c.decoded);
        EXPECT_EQ(conversation.pendingTokenID(), c.pending);
        // The id picked by the prefill has a step of its own too, although no decode produced it.
        EXPECT_EQ(turn.steps.size(), c.generated.size());
        // The turn reports the rule that took effect, so forced ids passed with endOfTurn are
        // recorded as forced.
        EXPECT_EQ(turn.stopRule, c.forced ? Qwen4StopRule::forced : c.rule);
        EXPECT_EQ(turn.answerTokenIDs(), c.forced ? *c.forced : c.generated);
        EXPECT_EQ(turn.top1EqualsForcedSteps.has_value(), c.forced.has_value());
    }
}

// With a pass size of 2, the three ids fed in each of the first two turns are split into passes of
// 2 and 1. Positions run on across turns: 3 after the first, 6 after the second, which is why 40
// is scripted at 6.
TEST(Qwen4ConversationTest, CarriedAndClosingIDs) {
    FakeTurnModel model;
    model.script = {{3, endOfTurn}, {6, 40}};
    Qwen4Conversation conversation(model, 2, {endOfTurn, secondStop});
    const auto first = conversation.turn({1, 2, 3}, 4, Qwen4StopRule::endOfTurn);
    EXPECT_EQ(first.finishReason, "eos");
    EXPECT_EQ(first.passes, (Ids{2, 1}));
    EXPECT_FALSE(first.previousAnswerClosedBy);

    // The stop id the model chose was left pending, so it is fed before 4 and 5 and nothing has to
    // be added to close the answer.
    const auto second = conversation.turn({4, 5}, 1, Qwen4StopRule::endOfTurn);
    EXPECT_EQ(second.carriedTokenIDs, (Ids{endOfTurn}));
    EXPECT_TRUE(second.closingTokenIDs.empty());
    EXPECT_EQ(second.previousAnswerClosedBy, "model");
    EXPECT_EQ(second.passes, (Ids{2, 1}));  // the last fed id alone
    EXPECT_EQ(second.finishReason, "length");
    EXPECT_EQ(second.generatedTokenIDs, (Ids{40}));

    // The second turn was cut by its limit with 40 pending. 40 does not end an answer, so an
    // end-of-turn id is appended after it before the new input.
    const auto third = conversation.turn({6}, 1, Qwen4StopRule::endOfTurn);
    EXPECT_EQ(third.carriedTokenIDs, (Ids{40}));
    EXPECT_EQ(third.closingTokenIDs, (Ids{endOfTurn}));
    EXPECT_EQ(third.previousAnswerClosedBy, "appended");
    EXPECT_EQ(third.fedTokenIDs(), (Ids{40, endOfTurn, 6}));
    EXPECT_EQ(third.startPosition, 6);
    // Three ids were fed from position 6. The newly generated id is still pending and does not
    // count.
    EXPECT_EQ(third.endPosition, 9);
}

// The fake's counters grow by 100 layerDense and 200 experts for each id fed, so three prompt ids
// give 300 and 600.
TEST(Qwen4ConversationTest, ReadsPerTurn) {
    FakeTurnModel model;
    Qwen4Conversation conversation(model, std::nullopt, {endOfTurn});
    const auto one = conversation.turn({1, 2, 3}, 1, Qwen4StopRule::fixedLength);
    EXPECT_EQ(one.prefillReads.layerDense, 300u);
    EXPECT_EQ(one.prefillReads.experts, 600u);
    // One new id comes straight from the prefill. With no decode step to average over, the result
    // is all zeros.
    EXPECT_EQ(one.decodeReadsPerToken, Qwen4StatedRun::Reads{});
    // Three new ids take two decode steps, and the figures are per step rather than the sum of
    // both.
    const auto three = conversation.turn({4}, 3, Qwen4StopRule::fixedLength);
    EXPECT_EQ(three.decodeReadsPerToken.layerDense, 100u);
    EXPECT_EQ(three.decodeReadsPerToken.experts, 200u);
}

TEST(Qwen4ConversationTest, ExpectationsFollowTheGeneratedIDs) {
    FakeTurnModel model;
    Qwen4Conversation conversation(model, std::nullopt, {endOfTurn});
    auto turn = conversation.turn({1}, 2, Qwen4StopRule::forced, Ids{3, 4});
    // matchesExpected is an optional, so this passes only when it is empty. An optional holding
    // false would count as true here, which is why the mismatch below is compared with EXPECT_EQ.
    EXPECT_FALSE(turn.matchesExpected);
    turn.setExpectedTokenIDs(Ids{7, 7});  // the model's own choices, not the forced ids
    EXPECT_EQ(turn.matchesExpected, true);
    turn.setExpectedTokenIDs(Ids{3, 4});
    EXPECT_EQ(turn.matchesExpected, false);
    turn.setExpectedTokenIDs(std::nullopt);
    EXPECT_FALSE(turn.matchesExpected);
}

TEST(Qwen4ConversationTest, Refusals) {
    FakeTurnModel model;
    // Returns the error text so that a whole refusal fits in one comparison. Only Qwen4Error is
    // caught; another exception type escapes and fails the test.
    const auto message = [](const std::function<void()>& body) -> std::string {
        try {
            body();
        } catch (const Qwen4Error& error) {
            return error.message();
        }
        return "no error";
    };
    // The stop ids are empty as well, so this also fixes the order of the checks: the pass size is
    // refused first.
    EXPECT_EQ(message([&] { Qwen4Conversation(model, 0, {}); }), "a prefill pass of 0 tokens");
    EXPECT_EQ(message([&] { Qwen4Conversation(model, std::nullopt, {}); }), "a conversation needs an end-of-turn id");
    Qwen4Conversation conversation(model, std::nullopt, {endOfTurn});
    struct Case {
        const char* name;
        Ids input;
        std::int64_t newTokens;
        Qwen4StopRule rule;
        std::optional<Ids> forced;
        // Pass size for this one turn, given on top of the constructor's.
        std::optional<std::int64_t> pass;
        std::string expected;
    };
    const Case cases[] = {
        {"empty input",
         {},
         1,
         Qwen4StopRule::endOfTurn,
         std::nullopt,
         std::nullopt,
         "a turn needs at least one input id"},
        {"no new tokens",
         {1},
         0,
         Qwen4StopRule::endOfTurn,
         std::nullopt,
         std::nullopt,
         "a turn generates at least one id, not 0"},
        {"empty forced ids",
         {1},
         1,
         Qwen4StopRule::endOfTurn,
         Ids{},
         std::nullopt,
         "a forced turn needs at least one forced id"},
        {"forced rule without ids",
         {1},
         1,
         Qwen4StopRule::forced,
         std::nullopt,
         std::nullopt,
         "a forced turn needs its forced ids"},
        {"pass size 0", {1}, 1, Qwen4StopRule::endOfTurn, std::nullopt, 0, "a prefill pass of 0 tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message([&] { conversation.turn(c.input, c.newTokens, c.rule, c.forced, c.pass); }), c.expected);
    }
    // All cases share one conversation, so this shows that a refused turn is not counted.
    EXPECT_EQ(conversation.turnCount(), 0);
}

TEST(Qwen4ConversationTest, StopRulesCodeOnlyByTheirRawNames) {
    for (const auto rule : {Qwen4StopRule::endOfTurn, Qwen4StopRule::fixedLength, Qwen4StopRule::forced}) {
        const nlohmann::json json = rule;
        EXPECT_EQ(json.get<Qwen4StopRule>(), rule);
    }
    EXPECT_EQ(nlohmann::json(Qwen4StopRule::fixedLength), "fixed-length");
    // The C++ enumerator's spelling is not the raw name, so it is refused instead of being
    // accepted as a second form.
    EXPECT_THROW(nlohmann::json("endOfTurn").get<Qwen4StopRule>(), Qwen4Error);
}

// Optional fields without a value are left out of the document rather than written as null, and
// reading the document back must still give an equal turn.
TEST(Qwen4ConversationTest, TurnsRoundTripThroughJSONWithoutAbsentFields) {
    FakeTurnModel model;
    model.script = {{1, endOfTurn}};
    Qwen4Conversation conversation(model, std::nullopt, {endOfTurn});
    const auto plain = conversation.turn({1}, 2, Qwen4StopRule::endOfTurn);
    const nlohmann::json json = plain;
    EXPECT_FALSE(json.contains("forcedTokenIDs"));
    EXPECT_FALSE(json.contains("previousAnswerClosedBy"));
    EXPECT_EQ(json.get<Qwen4Conversation::Turn>(), plain);
    // Forced and expected ids fill optional fields that the plain turn leaves empty, so the round
    // trip covers them as well.
    auto forced = conversation.turn({2}, 2, Qwen4StopRule::forced, Ids{5, 6});
    forced.setExpectedTokenIDs(Ids{7, 7});
    EXPECT_EQ(nlohmann::json(forced).get<Qwen4Conversation::Turn>(), forced);
}

// Positions, counts and ids are whole numbers in range: -1 where none may be negative is kept as
// the number it is only where the field is signed, and a fraction is refused everywhere.
TEST(Qwen4ConversationTest, TurnsRefuseFractionalAndMistypedNumbers) {
    FakeTurnModel model;
    model.script = {{1, endOfTurn}};
    Qwen4Conversation conversation(model, std::nullopt, {endOfTurn});
    // A valid document to start from. Each case replaces a single key in a copy, so the refusal
    // can only come from that key.
    const nlohmann::json written = conversation.turn({1}, 2, Qwen4StopRule::endOfTurn);
    const struct {
        const char* name;
        const char* key;
        // Brace lists become JSON arrays, so {"1"} is a list holding one string, while a list of
        // name and value pairs becomes an object.
        nlohmann::json value;
    } cases[] = {
        {"fractional index", "index", 1.5},
        {"fractional position", "endPosition", 2.5},
        {"fractional id", "generatedTokenIDs", {1, 2.5}},
        {"text id", "inputTokenIDs", {"1"}},
        {"fractional pass size", "passTokens", 0.5},
        {"negative read count",
         "prefillReads",
         {{"layerDense", -1}, {"finalMixer", 0}, {"head", 0}, {"embedding", 0}, {"ngram", 0}, {"experts", 0}}},
        {"index beyond 64 bits", "index", 18446744073709551615ull},
        {"seconds as text", "prefillSeconds", "0.5"},
        {"stop rule as a number", "stopRule", 1},
        {"finish reason as a list", "finishReason", {"stop"}},
    };
    for (const auto& c : cases) {
        nlohmann::json document = written;
        document[c.key] = c.value;
        EXPECT_THROW((void)document.get<Qwen4Conversation::Turn>(), StrictReadError) << c.name;
    }
}

}  // namespace
}  // namespace corvane
