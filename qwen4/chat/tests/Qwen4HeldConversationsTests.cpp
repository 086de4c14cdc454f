/*
 * Tests the keys that Qwen4ChatHistory derives from a history, and the single slot in which
 * Qwen4HeldConversations keeps one conversation's state between turns. A state is moved in with
 * store and moved out with take, which needs both the conversation id and the artifact key to
 * match. cacheClearCount shows whether a call dropped a held state, and the tests compare it
 * before and after.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "qwen4/chat/Qwen4ChatHistory.hpp"
#include "qwen4/chat/Qwen4HeldConversations.hpp"
#include "qwen4/chat/testing/Qwen4FakeTurnModel.hpp"

namespace corvane {
namespace {

// Digests computed apart with `printf ... | sha256sum`.
constexpr const char* rootOff = "d52c78a93f933b9813bb37399afacef36c02fc9dd315adc944ed7c945389e0cf";
constexpr const char* rootHigh = "9a0012b22bdbffeede08dbb6cccd1a44027940ad33a44fc4ab968b2efb76a787";

// The expected values are literals, so a change in the bytes that go into a key fails here even if
// the code stays consistent with itself. A message key is built from the key before it, the role
// and the text.
TEST(Qwen4ChatHistoryTest, KeysMatchDigestsComputedApart) {
    struct Case {
        const char* name;
        std::string key;
        std::string expected;
    };
    const Case cases[] = {
        {"root of off", Qwen4ChatHistory::rootKey("off"), rootOff},
        {"root of high", Qwen4ChatHistory::rootKey("high"), rootHigh},
        {"user with empty text", Qwen4ChatHistory::key(rootOff, "user", ""),
         "c6e60dd38e632772774c60dbb039fb7041338f305751ea966967fce454e35262"},
        {"user with text", Qwen4ChatHistory::key(rootOff, "user", "Hi there"),
         "a6acb8a9ac280b11d6b966d479cff8f330076dfdaa40b5c90e8ba0b48ac80f4c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.key, c.expected);
    }
    // The role is part of the key: the same text after the same parent must not collide between
    // speakers.
    EXPECT_NE(Qwen4ChatHistory::key(rootOff, "assistant", "Hi there"),
              Qwen4ChatHistory::key(rootOff, "user", "Hi there"));
}

class Qwen4HeldConversationsTest : public ::testing::Test {
protected:
    // Only the two ids that take compares vary. Ownership passes to the caller, which moves the
    // state into the slot.
    std::unique_ptr<Qwen4HeldConversations::Held> held(const std::string& conversation, const std::string& artifact) {
        auto h = std::make_unique<Qwen4HeldConversations::Held>();
        h->conversationID = conversation;
        h->artifactKey = artifact;
        h->session = std::make_unique<Qwen4ChatSession>(model, std::vector<std::int64_t>{1});
        h->historyKey = rootOff;
        return h;
    }

    // Declared before the slot and so destroyed after it, because the sessions held there are
    // built on this model.
    qwen4chattesting::FakeTurnModel model;
    Qwen4HeldConversations slot;
};

TEST_F(Qwen4HeldConversationsTest, TheSlotTable) {
    struct Case {
        const char* name;
        std::function<void()> act;
        // Empty means that the slot must hold nothing afterwards.
        std::optional<std::string> heldAfter;
        // True when the call drops a state. Handing it out through take or replacing it through
        // store does not count as a clear.
        bool clearsCache;
    };
    // Declared outside the cases because their lambdas write to it by reference.
    std::unique_ptr<Qwen4HeldConversations::Held> taken;
    const Case cases[] = {
        {"take the held conversation on its artifact", [&] { taken = slot.take("a", "k"); }, std::nullopt, false},
        {"take with another artifact key", [&] { taken = slot.take("a", "other"); }, std::nullopt, true},
        {"take another conversation", [&] { taken = slot.take("b", "k"); }, std::nullopt, true},
        {"release keeping the held one", [this] { slot.release(std::string("a")); }, "a", false},
        {"release keeping another", [this] { slot.release(std::string("b")); }, std::nullopt, true},
        {"release all", [this] { slot.releaseAll(); }, std::nullopt, true},
        {"store replaces", [&] { slot.store(held("b", "k")); }, "b", false},
        {"forget the held conversation", [this] { slot.forget("a"); }, std::nullopt, true},
        {"forget another conversation", [this] { slot.forget("b"); }, "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        taken.reset();
        slot.store(held("a", "k"));
        // Read after the store, so the difference below covers the tested call alone.
        const auto clears = slot.cacheClearCount();
        c.act();
        EXPECT_EQ(slot.heldConversationID(), c.heldAfter);
        EXPECT_EQ(slot.cacheClearCount() - clears, c.clearsCache ? 1u : 0u);
        // The row is found by its name, so renaming it in the table means changing this text too.
        if (std::string(c.name) == "take the held conversation on its artifact") {
            ASSERT_TRUE(taken);
            EXPECT_EQ(taken->conversationID, "a");
        } else {
            EXPECT_FALSE(taken);
        }
        slot.releaseAll();
    }
}

// The counter moves only when there is a state to drop, so neither a failed take nor a release
// changes it here.
TEST_F(Qwen4HeldConversationsTest, AnEmptySlotGivesNothingAndClearsNothing) {
    const auto clears = slot.cacheClearCount();
    EXPECT_FALSE(slot.take("a", "k"));
    slot.releaseAll();
    EXPECT_EQ(slot.heldConversationID(), std::nullopt);
    EXPECT_EQ(slot.cacheClearCount(), clears);
}

TEST_F(Qwen4HeldConversationsTest, AlternatingConversationsNeverContinue) {
    // Each turn releases the other conversation's state before it takes its own.
    slot.store(held("a", "k"));
    // The argument names the conversation to keep. The slot holds a, so it is emptied and the take
    // for b finds nothing.
    slot.release(std::string("b"));
    EXPECT_FALSE(slot.take("b", "k"));
    slot.store(held("b", "k"));
    slot.release(std::string("a"));
    EXPECT_FALSE(slot.take("a", "k"));
}

// Either thread may win. If take comes first it gets the state and the release finds an empty
// slot; otherwise take returns null. Both outcomes pass, and the slot must be empty in each.
TEST_F(Qwen4HeldConversationsTest, ReleaseRacingTakeHandsTheStateToExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        slot.store(held("a", "k"));
        std::unique_ptr<Qwen4HeldConversations::Held> taken;
        std::thread taker([&] { taken = slot.take("a", "k"); });
        std::thread releaser([this] { slot.releaseAll(); });
        taker.join();
        releaser.join();
        // Both threads have been joined, so taken can be read here without a lock.
        EXPECT_EQ(slot.heldConversationID(), std::nullopt);
        if (taken) {
            EXPECT_EQ(taken->conversationID, "a");
        }
    }
}

}  // namespace
}  // namespace corvane
