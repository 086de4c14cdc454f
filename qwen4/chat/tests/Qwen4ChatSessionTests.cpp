/*
 * Tests Qwen4ChatSession against the scripted FakeTurnModel, whose greedy id depends on the number
 * of positions filled, so each expected id can be worked out from the ids fed so far. The tests
 * cover how a prefill is cut into passes, what one turn leaves for the next, where a turn stops,
 * and what remains usable after a stop or a failure. They also check that a turn driven call by
 * call equals a whole turn, and that calls out of order are refused. Unscripted positions give the
 * id 7, which several expectations rely on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/chat/Qwen4ChatSession.hpp"
#include "qwen4/chat/testing/Qwen4FakeTurnModel.hpp"

namespace corvane {
namespace {

using qwen4chattesting::endOfTurn;
using qwen4chattesting::FakeTurnModel;
using qwen4chattesting::secondStop;
using Ids = std::vector<std::int64_t>;

// Consecutive ids from first on: range(100, 9) is 100 to 108, which makes the last id of an input
// easy to spot in a pass.
Ids range(std::int64_t first, std::int64_t count) {
    Ids ids;
    for (std::int64_t i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
}

std::vector<std::int64_t> sizes(const std::vector<Qwen4ChatSession::PassRange>& ranges) {
    std::vector<std::int64_t> out;
    for (const auto& r : ranges) out.push_back(r.end - r.begin);
    return out;
}

// Tells a configuration error from the other Qwen4Error cases by its text, so a refusal of the
// wrong kind fails the comparison. An exception of another type passes through and fails the test.
std::string configurationMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const Qwen4Error& error) {
        if (const auto* c = std::get_if<Qwen4Error::Configuration>(&error.errorCase())) return c->message;
        return "other case: " + std::string(error.what());
    }
    return "no error";
}

// When the last id is held back, the other ids are cut first: 10 by 4 leaves 9, cut into 4, 4 and
// 1, and then the held id makes a final pass of 1. A single id has nothing before it, so it gives
// one pass and no empty one.
TEST(Qwen4ChatSessionTest, PassRanges) {
    struct Case {
        const char* name;
        std::int64_t count, size;
        bool onePass, holdsLast;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"10 by 4, first turn", 10, 4, false, false, {4, 4, 2}},
        {"10 by 4, after a turn", 10, 4, false, true, {4, 4, 1, 1}},
        {"one pass, first turn", 10, 4, true, false, {10}},
        {"one pass, after a turn", 10, 4, true, true, {9, 1}},
        {"one id after a turn", 1, 4, false, true, {1}},
        {"one id in one pass after a turn", 1, 4, true, true, {1}},
        {"no ids", 0, 4, false, false, {}},
        {"exact multiple", 8, 4, false, false, {4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sizes(Qwen4ChatSession::passRanges(c.count, c.size, c.onePass, c.holdsLast)), c.expected);
    }
}

TEST(Qwen4ChatSessionTest, TurnsFeedThePassesAndHoldTheLastIDBackAfterATurn) {
    FakeTurnModel model;
    Qwen4ChatSession session(model, {endOfTurn, secondStop});
    // The key is the position after the prefill: ten ids fed from 0 make the model answer with the
    // end-of-turn id at once, so no decode runs.
    model.script[10] = endOfTurn;
    const auto first = session.turn(model, range(1, 10), 5, 4, false, {});
    EXPECT_EQ(first.passes, (Ids{4, 4, 2}));
    EXPECT_EQ(first.finishReason, "eos");
    EXPECT_EQ(first.generatedTokenIDs, (Ids{endOfTurn}));
    EXPECT_TRUE(first.decodeSeconds.empty());
    EXPECT_EQ(first.startPosition, 0);
    EXPECT_EQ(first.endPosition, 10);
    EXPECT_EQ(session.pendingTokenID(), endOfTurn);

    // The pending end-of-turn id and 9 new ids: 10 fed, the last one alone.
    const auto second = session.turn(model, range(100, 9), 1, 4, false, {});
    // The model closed its answer itself, so the pending id is fed once and no second closing id
    // is added: 1 + 9 = 10.
    EXPECT_EQ(second.fedTokenIDs.front(), endOfTurn);
    EXPECT_EQ(second.fedTokenIDs.size(), 10u);
    EXPECT_EQ(second.passes, (Ids{4, 4, 1, 1}));
    // 108 is the last of the ids 100 to 108, run alone because a turn came before.
    EXPECT_EQ(model.passes.back(), (Ids{108}));
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ(session.turnCount(), 2);
}

// The first stop id closes an answer by itself. After the second stop id, or an ordinary id cut
// off by the limit, the end-of-turn id is added before the new input.
TEST(Qwen4ChatSessionTest, TheNextTurnFeedsWhatTheLastAnswerLeftPending) {
    struct Case {
        const char* name;
        std::int64_t answer;  // the model's greedy id after the first prefill
        std::int64_t maximumNewTokens;
        Ids expectedFedPrefix;
    };
    const Case cases[] = {
        {"eos with the end-of-turn id", endOfTurn, 4, {endOfTurn}},
        {"eos with the second stop id", secondStop, 4, {secondStop, endOfTurn}},
        {"length", 55, 1, {55, endOfTurn}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTurnModel model;
        // Three input ids fill three positions, so the case's id is the first one generated, and
        // with it the turn ends in all three cases.
        model.script[3] = c.answer;
        Qwen4ChatSession session(model, {endOfTurn, secondStop});
        const auto first = session.turn(model, {1, 2, 3}, c.maximumNewTokens, 8, true, {});
        EXPECT_EQ(first.generatedTokenIDs, (Ids{c.answer}));
        // The id that ended the answer is reported but not fed in its own turn.
        EXPECT_EQ(session.consumedTokenIDs(), (Ids{1, 2, 3}));
        EXPECT_TRUE(model.decoded.empty());
        const auto second = session.turn(model, {9}, 1, 8, true, {});
        Ids expected = c.expectedFedPrefix;
        expected.push_back(9);
        EXPECT_EQ(second.fedTokenIDs, expected);
    }
}

TEST(Qwen4ChatSessionTest, DecodeRunsToTheLimitAndReportsEveryToken) {
    FakeTurnModel model;
    // Two input ids give 20, feeding 20 fills position 3 and gives 21, and feeding 21 gives 22.
    // The limit of 3 ends the turn there, so 22 is reported but not decoded.
    model.script = {{2, 20}, {3, 21}, {4, 22}};
    Qwen4ChatSession session(model, {endOfTurn});
    std::vector<std::pair<std::int64_t, std::int64_t>> tokens;
    std::int64_t checkpoints = 0;
    Qwen4ChatSession::Observer observer;
    observer.checkpoint = [&] { ++checkpoints; };
    observer.token = [&](std::int64_t index, std::int64_t id, double) { tokens.emplace_back(index, id); };
    const auto turn = session.turn(model, {1, 2}, 3, 1, false, observer);
    EXPECT_EQ(turn.finishReason, "length");
    EXPECT_EQ(turn.generatedTokenIDs, (Ids{20, 21, 22}));
    EXPECT_EQ(model.decoded, (Ids{20, 21}));
    EXPECT_EQ(turn.decodeSeconds.size(), 2u);
    EXPECT_EQ(tokens, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 20}, {1, 21}, {2, 22}}));
    EXPECT_EQ(checkpoints, 2 + 2);  // two prefill passes, two decode steps
    // The fake charges 0.25 seconds for each position, and the prefill fed two.
    EXPECT_EQ(turn.prefillSeconds, 0.5);
    // 4 positions are consumed (1, 2, 20, 21), 3 more would be fed (22, the end-of-turn id, 5),
    // and 3 new ids need 2 decodes, the first coming from the prefill: 9 in all.
    EXPECT_EQ(session.positionsReached({5}, 3), 4 + 3 + 2);
    // What the next turn's reach is counted from: the ids consumed and those its input would feed.
    EXPECT_EQ(session.consumedTokenIDs().size(), 4u);
    EXPECT_EQ(session.fedTokenIDs({5}), (Ids{22, endOfTurn, 5}));
}

// Throws on the call that has `at` calls before it: 0 stops the first checkpoint, 1 lets one
// through and stops the second. The count goes on after the throw, so it throws once.
struct StopAt {
    std::int64_t at;
    std::int64_t count = 0;
    void operator()() {
        if (count++ == at) throw std::runtime_error("stop");
    }
};

// A stop leaves the session unusable when some prefill passes have run and others have not, since
// the state then holds part of an input. Before the first pass nothing was fed, and after the last
// one the turn counts as taken and its newest id is held for the next.
TEST(Qwen4ChatSessionTest, StoppedAndUsableInEveryPhase) {
    struct Case {
        const char* name;
        std::int64_t stopAtCheckpoint;  // checkpoints: 3 prefill passes (4,4,2), then decode steps
        bool prefillCompleted;
        std::size_t generated;
        bool usable;
        std::int64_t turnCount;
        std::int64_t consumed;
        std::optional<std::int64_t> pending;
    };
    // Passes of 4, 4 and 2 explain the consumed counts: 4 after one pass, 8 after two and 10 after
    // the prefill. The last case has also decoded one id, which makes 11 consumed and 2 generated.
    const Case cases[] = {
        {"before the first prefill pass", 0, false, 0, true, 0, 0, std::nullopt},
        {"between prefill passes", 1, false, 0, false, 0, 4, std::nullopt},
        {"before the last prefill pass", 2, false, 0, false, 0, 8, std::nullopt},
        {"at the first decode step", 3, true, 1, true, 1, 10, 7},
        {"at the second decode step", 4, true, 2, true, 1, 11, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTurnModel model;
        Qwen4ChatSession session(model, {endOfTurn});
        Qwen4ChatSession::Observer observer;
        observer.checkpoint = StopAt{c.stopAtCheckpoint};
        try {
            session.turn(model, range(1, 10), 10, 4, false, observer);
            ADD_FAILURE() << "the turn was not stopped";
        } catch (const Qwen4ChatSession::Stopped& stopped) {
            EXPECT_EQ(stopped.prefillCompleted, c.prefillCompleted);
            EXPECT_EQ(stopped.generatedTokenIDs.size(), c.generated);
            EXPECT_STREQ(stopped.what(), "stop");
        }
        EXPECT_EQ(session.isUsable(), c.usable);
        EXPECT_EQ(session.turnCount(), c.turnCount);
        EXPECT_EQ(static_cast<std::int64_t>(session.consumedTokenIDs().size()), c.consumed);
        EXPECT_EQ(session.pendingTokenID(), c.pending);
        // Both branches try another turn, so the test checks what the session really accepts as
        // well as what isUsable() reports.
        if (!c.usable) {
            EXPECT_EQ(configurationMessage([&] { session.turn(model, {1}, 1, 4, false, {}); }),
                      "this conversation's state was left part way through a prefill");
        } else {
            EXPECT_NO_THROW(session.turn(model, {1}, 1, 4, false, {}));
        }
    }
}

TEST(Qwen4ChatSessionTest, ModelFailures) {
    {
        SCOPED_TRACE("in a prefill pass: wrapped, unusable");
        FakeTurnModel model;
        // Index 1 is the second pass, so the first 4 ids are already in the state when the failure
        // comes.
        model.failingPass = 1;
        Qwen4ChatSession session(model, {endOfTurn});
        EXPECT_THROW(session.turn(model, range(1, 10), 2, 4, false, {}), Qwen4ChatSession::Stopped);
        EXPECT_FALSE(session.isUsable());
    }
    {
        SCOPED_TRACE("in a decode step: unwrapped, unusable");
        FakeTurnModel model;
        // The prefill succeeds and the first decode throws. The model's own error reaches the
        // caller here, while a failing pass arrives as Stopped.
        model.failingDecode = 0;
        Qwen4ChatSession session(model, {endOfTurn});
        EXPECT_THROW(session.turn(model, range(1, 3), 2, 4, false, {}), Qwen4Error);
        EXPECT_FALSE(session.isUsable());
    }
}

TEST(Qwen4ChatSessionTest, Refusals) {
    FakeTurnModel model;
    EXPECT_EQ(configurationMessage([&] { Qwen4ChatSession(model, {}); }), "a conversation needs an end-of-turn id");
    // One session takes all the refused calls and then completes a turn, which shows that a
    // refusal does not use it up.
    Qwen4ChatSession session(model, {endOfTurn});
    struct Case {
        const char* name;
        Ids input;
        std::int64_t maximum, passSize;
        bool onePass;
        std::string message;
    };
    const Case cases[] = {
        {"empty input", {}, 1, 4, false, "a turn needs at least one input id"},
        {"no new tokens", {1}, 0, 4, false, "a turn generates at least one id, not 0"},
        {"pass size 0", {1}, 1, 0, false, "a prefill pass of 0 tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configurationMessage([&] { session.turn(model, c.input, c.maximum, c.passSize, c.onePass, {}); }),
                  c.message);
    }
    // A pass size of 0 is fine in one pass.
    EXPECT_NO_THROW(session.turn(model, {1}, 1, 0, true, {}));
}

// Runs a turn one call at a time, as a caller with its own token loop does.
Qwen4ChatSession::Turn stepwiseTurn(Qwen4ChatSession& session, FakeTurnModel& model, const Ids& input,
                                    std::int64_t maximumNewTokens, std::int64_t passSize, bool inOnePass) {
    // The prefill already yields the turn's first id, so n starts at 1 and counts the ids given so
    // far.
    std::int64_t last = session.beginTurn(model, input, passSize, inOnePass, {}).greedyTokenID;
    for (std::int64_t n = 1;; ++n) {
        // The stop id is tested before the limit, so a turn whose last allowed id is a stop id
        // ends with "eos". Swapping the two tests would report "length" instead.
        if (session.isStopTokenID(last)) return session.endTurn("eos");
        if (n == maximumNewTokens) return session.endTurn("length");
        last = session.decodeNext(model, last).greedyTokenID;
    }
}

TEST(Qwen4ChatSessionTest, ATurnOneCallAtATimeIsTheWholeTurn) {
    struct Case {
        const char* name;
        std::map<std::int64_t, std::int64_t> script;
        std::int64_t maximumNewTokens, passSize;
        bool inOnePass;
    };
    // The scripts are traced from a first input of five ids. In the second case the prefill gives
    // 30 at position 5, and feeding 30 reaches position 6 and the second stop id. In the third, 30
    // is followed by the default 7 twice, up to the limit of 3.
    const Case cases[] = {
        {"stop id out of the prefill", {{5, endOfTurn}}, 4, 2, false},
        {"second stop id while decoding", {{5, 30}, {6, secondStop}}, 8, 8, true},
        {"length", {{5, 30}}, 3, 3, false},
        {"one id", {}, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two models with the same script keep separate logs, so the passes and decodes of the two
        // ways of running can be compared at the end.
        FakeTurnModel wholeModel;
        FakeTurnModel stepModel;
        wholeModel.script = stepModel.script = c.script;
        Qwen4ChatSession whole(wholeModel, {endOfTurn, secondStop});
        Qwen4ChatSession stepwise(stepModel, {endOfTurn, secondStop});
        // Two turns, so that the second feeds what the first held back.
        for (const Ids& input : {range(1, 5), range(40, 3)}) {
            const auto expected = whole.turn(wholeModel, input, c.maximumNewTokens, c.passSize, c.inOnePass, {});
            const auto turn = stepwiseTurn(stepwise, stepModel, input, c.maximumNewTokens, c.passSize, c.inOnePass);
            // The fake derives its seconds from the number of ids and not from a clock, so two
            // runs of the same turn can be compared as a whole.
            EXPECT_EQ(turn, expected);
            EXPECT_EQ(stepwise.consumedTokenIDs(), whole.consumedTokenIDs());
            EXPECT_EQ(stepwise.pendingTokenID(), whole.pendingTokenID());
            EXPECT_EQ(stepwise.turnCount(), whole.turnCount());
            EXPECT_EQ(stepwise.state().position, whole.state().position);
            EXPECT_FALSE(stepwise.hasOpenTurn());
        }
        EXPECT_EQ(stepModel.passes, wholeModel.passes);
        EXPECT_EQ(stepModel.decoded, wholeModel.decoded);
    }
}

TEST(Qwen4ChatSessionTest, AnOpenTurnEndsStoppedOrAbandoned) {
    {
        SCOPED_TRACE("stopped after two ids: counted, the last id held, usable");
        FakeTurnModel model;
        model.script = {{3, 20}, {4, 21}};
        Qwen4ChatSession session(model, {endOfTurn});
        session.beginTurn(model, {1, 2, 3}, 4, false, {});
        // Decoding takes the id the turn gave last: the prefill filled position 3 and gave 20, and
        // feeding it gives 21.
        session.decodeNext(model, 20);
        const auto stopped = session.stopTurn(std::make_exception_ptr(std::runtime_error("cancelled")));
        EXPECT_STREQ(stopped.what(), "cancelled");
        EXPECT_TRUE(stopped.prefillCompleted);
        EXPECT_EQ(stopped.generatedTokenIDs, (Ids{20, 21}));
        EXPECT_EQ(session.pendingTokenID(), 21);
        EXPECT_EQ(session.turnCount(), 1);
        // 21 was generated but not fed, so it is missing here and leads the next turn instead.
        EXPECT_EQ(session.consumedTokenIDs(), (Ids{1, 2, 3, 20}));
        EXPECT_TRUE(session.isUsable());
        EXPECT_FALSE(session.hasOpenTurn());
        // 21 is not a stop id, so the end-of-turn id is added between the stopped answer and the
        // new input.
        EXPECT_EQ(session.turn(model, {9}, 1, 4, false, {}).fedTokenIDs, (Ids{21, endOfTurn, 9}));
    }
    {
        SCOPED_TRACE("abandoned: not counted, nothing held, usable");
        FakeTurnModel model;
        Qwen4ChatSession session(model, {endOfTurn});
        session.beginTurn(model, {1, 2, 3}, 4, false, {});
        // Unlike a stopped turn, an abandoned one leaves no pending id, so the next turn feeds its
        // own input and nothing before it.
        session.abandonTurn();
        EXPECT_FALSE(session.hasOpenTurn());
        EXPECT_EQ(session.turnCount(), 0);
        EXPECT_EQ(session.pendingTokenID(), std::nullopt);
        EXPECT_EQ(session.turn(model, {9}, 1, 4, false, {}).fedTokenIDs, (Ids{9}));
    }
    {
        SCOPED_TRACE("a failing decode step: abandoned, unusable");
        FakeTurnModel model;
        model.failingDecode = 0;
        Qwen4ChatSession session(model, {endOfTurn});
        const auto first = session.beginTurn(model, {1, 2, 3}, 4, false, {}).greedyTokenID;
        // The failure closes the turn by itself, without a call to abandonTurn or stopTurn, and
        // the turn is not counted.
        EXPECT_THROW(session.decodeNext(model, first), Qwen4Error);
        EXPECT_FALSE(session.hasOpenTurn());
        EXPECT_FALSE(session.isUsable());
        EXPECT_EQ(session.turnCount(), 0);
    }
}

// Checks the calls that need an open turn without one, and the calls that need none while one is
// open. The messages name the turn by its index, which is 0 for a session's first turn.
TEST(Qwen4ChatSessionTest, TurnCallsOutOfOrder) {
    struct Case {
        const char* name;
        bool open;
        std::function<void(Qwen4ChatSession&, FakeTurnModel&)> call;
        std::string message;
    };
    const Case cases[] = {
        {"decode without a turn", false, [](auto& s, auto& m) { s.decodeNext(m, 7); },
         "this conversation has no open turn"},
        {"end without a turn", false, [](auto& s, auto&) { s.endTurn("eos"); }, "this conversation has no open turn"},
        {"stop without a turn", false, [](auto& s, auto&) { s.stopTurn(nullptr); },
         "this conversation has no open turn"},
        {"decode an id the turn did not give", true, [](auto& s, auto& m) { s.decodeNext(m, 8); },
         "the open turn's last id is 7, not 8"},
        {"begin while a turn is open", true, [](auto& s, auto& m) { s.beginTurn(m, {1}, 4, false, {}); },
         "this conversation's turn 0 is still open"},
        {"a whole turn while a turn is open", true, [](auto& s, auto& m) { s.turn(m, {1}, 1, 4, false, {}); },
         "this conversation's turn 0 is still open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTurnModel model;
        Qwen4ChatSession session(model, {endOfTurn});
        // The prefill of two ids gives the default id 7, so 7 is the id that decodeNext would
        // accept and 8 is refused.
        if (c.open) session.beginTurn(model, {1, 2}, 4, false, {});
        EXPECT_EQ(configurationMessage([&] { c.call(session, model); }), c.message);
        // The refused call changed nothing: the open turn still runs on.
        EXPECT_EQ(session.hasOpenTurn(), c.open);
        // An empty log shows that the refused decode did not reach the model.
        EXPECT_EQ(model.decoded, Ids{});
        if (c.open) {
            // The turn still ends normally and holds the one id its prefill gave.
            EXPECT_EQ(session.endTurn("length").generatedTokenIDs, (Ids{7}));
        }
    }
}

}  // namespace
}  // namespace corvane
