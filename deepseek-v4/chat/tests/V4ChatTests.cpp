// The DeepSeek V4 chat's reply cut (the dialogue's stop: the first end-of-sentence id) and its conversation: every
// turn sends the whole conversation rendered by the V4 template, earlier replies as their text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "chat/ChatModelPath.hpp"
#include "chat/FolderDocuments.hpp"
#include "chat/ReplyCut.hpp"
#include "deepseek-v4/chat/V4ChatConversation.hpp"
#include "deepseek-v4/chat/V4ChatDialogue.hpp"
#include "deepseek-v4/chat/V4ChatModel.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tokenizers/deepseek/VocabularyError.hpp"

namespace corvane {
namespace {

// The generated unit checkpoint's vocabulary: byte-level BPE with the five controls after it.
const DeepSeekV4Vocabulary& vocabulary() {
    static const DeepSeekV4Vocabulary instance(
        v4generator::v4TinyTokenizerJson(v4generator::v4TinyPresetOptions(v4generator::V4TinyPreset::unit, 1)));
    return instance;
}

// Looks the id up by the control's spelling, so the tests do not depend on where the generator
// numbered it.
std::int64_t control(DeepSeekV4ChatControl which) { return vocabulary().structuralTokenID(tokenString(which)); }

// Runs the shared cut with the dialogue's own stop test. The stop id and everything after it are
// dropped, so {5, 6, eos, 7, eos} gives {5, 6}, and a reply that starts with the stop is empty.
TEST(V4ChatDialogue, TheReplyEndsAtTheFirstEndOfSentenceOnly) {
    const std::int64_t eos = control(DeepSeekV4ChatControl::endOfSentence);
    // The model is put together by hand, with eos as its end-of-sentence id, so the test needs no
    // folder and the configuration can stay at its defaults.
    const V4ChatDialogue dialogue(V4ChatModel{DeepSeekV4Config{}, vocabulary(), eos});
    const auto cut = [&dialogue](const std::vector<std::int64_t>& ids) {
        return idsBeforeFirstStop(ids, [&dialogue](std::int64_t id) { return dialogue.isReplyStop(id); });
    };
    const std::int64_t user = control(DeepSeekV4ChatControl::user);
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids, reply;
    };
    const std::vector<Case> cases = {
        {"no end", {5, 6, 7}, {5, 6, 7}},
        {"end in the middle", {5, eos, 7}, {5}},
        {"end first", {eos, 5}, {}},
        {"two ends", {5, 6, eos, 7, eos}, {5, 6}},
        {"another control is text", {5, user, 6}, {5, user, 6}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cut(c.ids), c.reply) << c.name;
    }
    EXPECT_TRUE(dialogue.isReplyStop(eos));
    // A control that is not the end of sentence does not stop the reply, even one that marks a
    // sentence's other end.
    EXPECT_FALSE(dialogue.isReplyStop(control(DeepSeekV4ChatControl::beginningOfSentence)));
}

// Compares each prompt with a direct rendering of the messages it should hold, first with an empty
// history and then after one stored turn.
TEST(V4ChatConversation, SendsEveryEarlierTurnThenTheNewOneAndTheGenerationPrefix) {
    V4ChatConversation conversation;
    const std::vector<std::int64_t> first = conversation.promptIDsWith("hello there", vocabulary());
    EXPECT_EQ(first,
              DeepSeekV4ChatTemplate::render(
                  {{{DeepSeekV4ChatRole::user, "hello there"}}, /*addAssistantGenerationPrefix=*/true}, vocabulary()));
    EXPECT_EQ(first.front(), control(DeepSeekV4ChatControl::beginningOfSentence));
    // The no-thinking generation prefix: the assistant control, then the closed thinking block.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[first.size() - 2], control(DeepSeekV4ChatControl::assistant));
    EXPECT_EQ(first.back(), control(DeepSeekV4ChatControl::thinkingEnd));
    // Asking for a prompt does not store the user's text; only appendTurn does.
    EXPECT_TRUE(conversation.messages().empty());

    // The reply keeps its ordinary ids' text; the end-of-sentence control is not carried back.
    const std::vector<std::int64_t> replyText = vocabulary().encode("fine, thanks");
    std::vector<std::int64_t> reply = replyText;
    // The reply is given with its stop id still on it, to show that appendTurn drops the control
    // by itself.
    reply.push_back(control(DeepSeekV4ChatControl::endOfSentence));
    conversation.appendTurn("hello there", reply, vocabulary());
    // One turn adds two messages, the user's at index 0 and the assistant's at index 1. The
    // assertion guards the indexed read below.
    ASSERT_EQ(conversation.messages().size(), 2u);
    EXPECT_EQ(conversation.messages()[1].content, "fine, thanks");

    const std::vector<std::int64_t> second = conversation.promptIDsWith("and you?", vocabulary());
    EXPECT_EQ(second, DeepSeekV4ChatTemplate::render(conversation.promptWith({DeepSeekV4ChatRole::user, "and you?"}),
                                                     vocabulary()));
    // The second prompt holds the first turn, its reply and the new text, so it has to be longer
    // than the first.
    EXPECT_GT(second.size(), first.size());
}

// The text holds the user control's spelling after ordinary words. Rendering throws, and since the
// history is changed only by appendTurn, it is still empty afterwards.
TEST(V4ChatConversation, RefusesUserTextThatSpellsAControlAndKeepsTheConversation) {
    V4ChatConversation conversation;
    EXPECT_THROW(conversation.promptIDsWith(std::string("a ") + std::string(tokenString(DeepSeekV4ChatControl::user)),
                                            vocabulary()),
                 VocabularyError);
    EXPECT_TRUE(conversation.messages().empty());
}

// A model folder of the unit preset's configuration and tokenizer (no weights), each edited first.
struct ModelCase {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> editConfig;
    std::function<void(nlohmann::json&)> editTokenizer;
    std::string refusal;  // empty: read; "<tok>" stands for the tokenizer's path
};

// Each refused case changes one thing in a folder that otherwise agrees, so its refusal can be
// traced to that change.
TEST(V4ChatModel, ReadsAnAgreeingFolderAndRefusesEachDisagreement) {
    const auto options = v4generator::v4TinyPresetOptions(v4generator::V4TinyPreset::unit, 1);
    const auto none = [](auto&) {};
    const std::vector<ModelCase> cases = {
        {"agreeing", none, none, ""},
        {"config one id larger", [](auto& c) { c["vocab_size"] = c["vocab_size"].template get<std::int64_t>() + 1; },
         none, "the V4 tokenizer and model config declare different vocabulary sizes"},
        {"bos and eos swapped",
         [](auto& c) {
             // Copied by value, because the next line overwrites the field it was read from.
             const auto bos = c["bos_token_id"];
             c["bos_token_id"] = c["eos_token_id"];
             c["eos_token_id"] = bos;
         },
         none, "the V4 tokenizer controls do not match config bos/eos token ids"},
        {"no closing think control", none,
         [](auto& t) {
             for (auto& token : t["added_tokens"]) {
                 // Renamed and not removed: the number of tokens and their ids stay the same, so
                 // the sizes still agree and the refusal is about the missing control.
                 if (token["content"] == "</think>") token["content"] = "<unused>";
             }
         },
         "<tok>: "},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no edited file is carried over to the next.
        TemporaryFolder folder;
        nlohmann::ordered_json config = v4generator::v4TinyConfigDocument(options);
        c.editConfig(config);
        std::ofstream(folder.file("config.json")) << config.dump(2);
        nlohmann::json tokenizer = nlohmann::json::parse(v4generator::v4TinyTokenizerJson(options));
        c.editTokenizer(tokenizer);
        std::ofstream(folder.file("tokenizer.json")) << tokenizer.dump();
        FolderDocuments documents(folder.path());
        try {
            // With no tokenizer path given, the folder's own tokenizer.json is read.
            const V4ChatModel model = readV4ChatModel(documents, std::nullopt);
            // Reached only when the folder was read, so a case that names a refusal fails here.
            EXPECT_EQ(c.refusal, "") << "read";
            EXPECT_EQ(model.endOfSentenceID, options.eosTokenID());
            EXPECT_EQ(model.vocabulary.vocabularySize(), options.vocabularySize());
        } catch (const ChatModelFileError& error) {
            std::string expected = c.refusal;
            // Replaces the five characters of the marker: under the root /tmp/x, "<tok>: " becomes
            // "/tmp/x/tokenizer.json: ".
            if (expected.starts_with("<tok>")) expected.replace(0, 5, documents.root() + "/tokenizer.json");
            // Only the beginning is compared, as the control's own wording follows the path. Every
            // string starts with the empty one, so without the first condition an error in the
            // agreeing case would pass.
            EXPECT_TRUE(!c.refusal.empty() && std::string(error.what()).starts_with(expected)) << error.what();
        }
    }
}

}  // namespace
}  // namespace corvane
