// Stored replies re-entering a prompt, for every family's product tokenizer: a reply whose text
// holds the family's control markers always encodes, its stored ids are used while they still
// decode to its text, and nothing the model wrote becomes one of the prompt's controls. User text
// that spells a marker keeps its refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "run-control/runtimes/Qwen4ProductTokenizer.hpp"
#include "run-control/testing/DeepSeekV41ProductArtifact.hpp"
#include "run-control/testing/DeepSeekV4ProductArtifact.hpp"
#include "run-control/testing/K3ProductArtifact.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// One family's tokenizer with what the cases need from its vocabulary.
struct ReplyFamily {
    std::shared_ptr<const PromptTokenizing> tokenizer;
    // A control marker as the model's decoded text spells it, and its id.
    std::string marker;
    std::int64_t markerID = 0;
    std::function<std::vector<std::int64_t>(const std::string&)> ordinary;
    std::function<bool(std::int64_t)> isControl;
    // Whether stored ids are what the prompt carries (else the reply's text is encoded).
    bool usesStoredIDs = true;
    // Whether user text spelling the marker is refused.
    bool refusesUserMarkers = true;
};

ReplyFamily k3Family() {
    static const TemporaryFolder location{"corvane-stored-reply-k3-"};
    static const std::shared_ptr<const K3ProductTokenizer> tokenizer = [] {
        fs::create_directories(fs::path(location.path()) / "k3");
        const ArtifactIndexIdentity index = runtimetesting::writeK3TokenizerFiles(
            location.path() + "/k3", runtimetesting::k3ProductRankFileText(), false);
        runtimetesting::writeK3StandInPayload(location.path() + "/k3");
        return K3ProductTokenizer::load(runtimetesting::k3ArtifactReference(location.path(), {"k3"}, index, false),
                                        false);
    }();
    // An unnamed control slot: decoded as "<|reserved_token_<id>|>", the kind of marker sample
    // replies hold.
    const std::int64_t base = tokenizer->vocabulary().baseTokenCount();
    const std::int64_t reserved = base + 200;
    return {tokenizer, "<|reserved_token_" + std::to_string(reserved) + "|>", reserved,
            [](const std::string& text) { return tokenizer->vocabulary().encodeOrdinary(text); },
            [base](std::int64_t id) { return id >= base; }};
}

template <typename Tokenizer>
ReplyFamily deepSeekFamily(const std::shared_ptr<const Tokenizer>& tokenizer) {
    const DeepSeekV4Vocabulary& vocabulary = tokenizer->vocabulary();
    // A declared control the template never places and decoding does not stop at, when the
    // vocabulary has one; else the user control (decoding then stops at it).
    std::string marker(tokenString(DeepSeekV4ChatControl::user));
    for (const std::string& content : vocabulary.addedTokenContents()) {
        const std::int64_t id = vocabulary.structuralTokenID(content);
        if (!tokenizer->terminalTokenIDs().contains(id)) marker = content;
    }
    return {tokenizer, marker, vocabulary.structuralTokenID(marker),
            [tokenizer](const std::string& text) { return tokenizer->vocabulary().encode(text); },
            [tokenizer](std::int64_t id) {
                return id < 0 || id >= tokenizer->vocabulary().baseTokenCount() ||
                       tokenizer->vocabulary().isAddedToken(id);
            }};
}

ReplyFamily v4Family() {
    static const runtimetesting::V4ProductArtifact artifact;
    static const auto tokenizer = DeepSeekV4ProductTokenizer::load(artifact.reference());
    return deepSeekFamily(tokenizer);
}

ReplyFamily v41Family() {
    static const runtimetesting::V41ProductArtifact artifact;
    static const auto tokenizer = DeepSeekV41ProductTokenizer::load(artifact.reference());
    return deepSeekFamily(tokenizer);
}

ReplyFamily qwen4Family() {
    static const qwen4runtesting::Tree tree(qwen4runtesting::chatPresetTree());
    static const auto tokenizer = [] {
        const Qwen4RunSettings run = tree.settings(std::nullopt);
        ArtifactReference reference;
        reference.root = tree.authority->rootURL();
        reference.runtimeAuthority = tree.authority;
        return Qwen4ProductTokenizer::load(reference, Qwen4ReasoningEffort::off,
                                           {run.source, run.publication, run.rankFile});
    }();
    return {tokenizer,
            "<|im_start|>",
            Qwen4Tokenizer::imStartID,
            [](const std::string& text) { return tokenizer->tokenizer().encode(text, false); },
            [](std::int64_t id) { return Qwen4Tokenizer::isSpecial(id); },
            false,
            false};
}

struct FamilyRow {
    std::string name;
    std::function<ReplyFamily()> make;
};

void PrintTo(const FamilyRow& row, std::ostream* out) { *out << row.name; }

std::vector<PromptTurn> chatWithReply(PromptTurn reply) {
    return {{Message::Role::user, "Hello"}, std::move(reply), {Message::Role::user, "And then?"}};
}

std::size_t controlCount(const std::vector<std::int64_t>& ids, const ReplyFamily& family) {
    return static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), family.isControl));
}

bool holdsRun(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& run) {
    return std::search(ids.begin(), ids.end(), run.begin(), run.end()) != ids.end();
}

std::vector<std::int64_t> joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class StoredReplyPromptTest : public ::testing::TestWithParam<FamilyRow> {
protected:
    void SetUp() override { family = GetParam().make(); }
    ReplyFamily family;
    // The controls of the same conversation with a plain reply: the template's own.
    std::size_t templateControls() const {
        return controlCount(family.tokenizer->encode(chatWithReply({Message::Role::assistant, "Sure"})), family);
    }
};

TEST_P(StoredReplyPromptTest, AReplyTextHoldingAMarkerEncodesWithoutAddingAControl) {
    const std::string text = "Sure" + family.marker + "done";
    std::vector<std::int64_t> ids;
    ASSERT_NO_THROW(ids = family.tokenizer->encode(chatWithReply({Message::Role::assistant, text})));
    EXPECT_EQ(controlCount(ids, family), templateControls());
    if (family.usesStoredIDs) {
        // The marker is taken out of the model's text, as if the reply had been "Suredone".
        EXPECT_EQ(ids, family.tokenizer->encode(chatWithReply({Message::Role::assistant, "Suredone"})));
    }
}

TEST_P(StoredReplyPromptTest, StoredIDsThatStillMatchTheTextEnterWithoutTheirControls) {
    const std::vector<std::int64_t> sure = family.ordinary("Sure");
    const std::vector<std::int64_t> done = family.ordinary(" done");
    const std::vector<std::int64_t> stored = joined(joined(sure, {family.markerID}), done);
    const std::string text = family.tokenizer->decode(stored);
    ASSERT_NE(text.find("Sure"), std::string::npos);
    std::vector<std::int64_t> ids;
    ASSERT_NO_THROW(ids = family.tokenizer->encode(chatWithReply({Message::Role::assistant, text, stored})));
    EXPECT_EQ(controlCount(ids, family), templateControls());
    if (family.usesStoredIDs) {
        // Everything the decoding kept, less the control, as stored.
        const bool stopsAtMarker = text == "Sure";
        EXPECT_TRUE(holdsRun(ids, stopsAtMarker ? sure : joined(sure, done)));
    }
}

TEST_P(StoredReplyPromptTest, StoredIDsThatNoLongerMatchTheTextAreSetAside) {
    const std::string text = "Sure" + family.marker + "done";
    const std::vector<std::int64_t> other = family.ordinary("something else");
    const auto withIDs = family.tokenizer->encode(chatWithReply({Message::Role::assistant, text, other}));
    EXPECT_EQ(withIDs, family.tokenizer->encode(chatWithReply({Message::Role::assistant, text})));
    EXPECT_FALSE(holdsRun(withIDs, other));
}

TEST_P(StoredReplyPromptTest, UserTextSpellingAMarkerKeepsTheFamilysRule) {
    const std::vector<PromptTurn> turns{{Message::Role::user, "Say " + family.marker}};
    if (family.refusesUserMarkers) {
        EXPECT_ANY_THROW(family.tokenizer->encode(turns));
    } else {
        std::vector<std::int64_t> ids;
        ASSERT_NO_THROW(ids = family.tokenizer->encode(turns));
        EXPECT_EQ(controlCount(ids, family),
                  controlCount(family.tokenizer->encode({{Message::Role::user, "Say"}}), family));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, StoredReplyPromptTest,
                         ::testing::Values(FamilyRow{"kimiK3", k3Family}, FamilyRow{"deepSeekV4", v4Family},
                                           FamilyRow{"deepSeekV41", v41Family}, FamilyRow{"qwen4", qwen4Family}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
