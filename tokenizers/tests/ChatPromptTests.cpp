/*
 * Checks how typed chat messages become prompts for the two DeepSeek template families and for K3.
 * The DeepSeek tests go from messages to segments, then to token ids or display text; the K3 tests
 * go from messages to marked-up text and ids. Small vocabularies trained from fixed seeds supply
 * the ids, with control ids numbered straight after the base tokens. Message text that spells a
 * control must be refused: by the DeepSeek id renderer at render time, and by K3 as soon as the
 * message is constructed.
 */
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/types/Overloaded.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace tokenizertesting;
using Role = DeepSeekV4ChatRole;

// Segments written as words: controls by case name, texts in quotes.
std::string words(const std::vector<DeepSeekV41NoThinkingChatPrompt::Segment>& segments) {
    // Indexed by the enum's integer value, so the words must stay in the enum's declaration order.
    // A control inserted in the middle of the enum without a matching word here would shift the
    // later names.
    static const char* names[] = {"bos", "eos", "system", "user", "assistant", "thinkingEnd"};
    std::string out;
    for (const auto& segment : segments) {
        // One space separates segments and texts carry quotes, so an empty text segment would show
        // as ''. The expected strings contain no such pair, which pins down that empty contents
        // produce no text segment.
        if (!out.empty()) out += " ";
        std::visit(Overloaded{[&](const std::string& t) { out += "'" + t + "'"; },
                              [&](DeepSeekV41ChatControl c) { out += names[static_cast<int>(c)]; }},
                   segment);
    }
    return out;
}
std::string words(const std::vector<DeepSeekV4ChatSegment>& segments) {
    // This family has no system control, so user sits at index 2 here and at index 3 in the list
    // above.
    static const char* names[] = {"bos", "eos", "user", "assistant", "thinkingEnd"};
    std::string out;
    for (const auto& segment : segments) {
        if (!out.empty()) out += " ";
        std::visit(Overloaded{[&](const std::string& t) { out += "'" + t + "'"; },
                              [&](DeepSeekV4ChatControl c) { out += names[static_cast<int>(c)]; }},
                   segment);
    }
    return out;
}

// One conversation with the segment words expected from both families; prefix asks for an
// assistant opening at the end.
struct ShapeCase {
    std::string name;
    std::vector<DeepSeekV4ChatMessage> messages;
    bool prefix;
    std::string v41;
    std::string v4;
};
// GoogleTest finds this overload by argument-dependent lookup and then prints the case name
// instead of dumping the object's bytes.
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class DeepSeekPromptShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(DeepSeekPromptShapeTest, SegmentsOfBothFamilies) {
    const ShapeCase& c = GetParam();
    EXPECT_EQ(words(DeepSeekV41ChatTemplate::segments({c.messages, c.prefix})), c.v41);
    EXPECT_EQ(words(DeepSeekV4ChatTemplate::segments({c.messages, c.prefix})), c.v4);
}

// Where the families differ: two users in a row merge into 'U\n\nW' in v41 but stay two turns in
// v4, and a system message gets its own control in v41 but is bare text in v4. The assistant
// opening follows a user turn, or in v41 a later system turn, so in twoAssistants the second
// answer 'B' has no opening of its own. The lambda turns the names into test name suffixes, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekPromptShapeTest,
    testing::Values(ShapeCase{"noMessages", {}, true, "bos", "bos"},
                    ShapeCase{"workedShape",
                              {{Role::user, "U"}, {Role::assistant, "A"}, {Role::user, "W"}},
                              true,
                              "bos user 'U' assistant thinkingEnd 'A' eos user 'W' assistant thinkingEnd",
                              "bos user 'U' assistant thinkingEnd 'A' eos user 'W' assistant thinkingEnd"},
                    ShapeCase{"systemFirst",
                              {{Role::system, "S"}, {Role::user, "U"}},
                              true,
                              "bos system 'S' user 'U' assistant thinkingEnd",
                              "bos 'S' user 'U' assistant thinkingEnd"},
                    ShapeCase{"endsWithAssistant",
                              {{Role::user, "U"}, {Role::assistant, "A"}},
                              true,
                              "bos user 'U' assistant thinkingEnd 'A' eos",
                              "bos user 'U' assistant thinkingEnd 'A' eos"},
                    ShapeCase{"twoAssistants",
                              {{Role::user, "U"}, {Role::assistant, "A"}, {Role::assistant, "B"}},
                              false,
                              "bos user 'U' assistant thinkingEnd 'A' eos 'B' eos",
                              "bos user 'U' assistant thinkingEnd 'A' eos 'B' eos"},
                    ShapeCase{"twoUsersMergeOnlyInV41",
                              {{Role::user, "U"}, {Role::user, "W"}},
                              true,
                              "bos user 'U\n\nW' assistant thinkingEnd",
                              "bos user 'U' user 'W' assistant thinkingEnd"},
                    ShapeCase{"emptySecondUserStillAddsNewlines",
                              {{Role::user, "U"}, {Role::user, ""}},
                              false,
                              "bos user 'U\n\n'",
                              "bos user 'U' user"},
                    ShapeCase{"systemLastTakesThePrefixInV41",
                              {{Role::user, "U"}, {Role::system, "S"}},
                              true,
                              "bos user 'U' system 'S' assistant thinkingEnd",
                              "bos user 'U' 'S'"},
                    ShapeCase{"firstSystemBeforeAssistantHasNoPrefix",
                              {{Role::system, "S"}, {Role::assistant, "A"}},
                              false,
                              "bos system 'S' 'A' eos",
                              "bos 'S' 'A' eos"},
                    ShapeCase{"emptyContentsKeepTheirControls",
                              {{Role::system, ""}, {Role::user, ""}, {Role::assistant, ""}},
                              false,
                              "bos system user assistant thinkingEnd eos",
                              "bos user assistant thinkingEnd eos"}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

class DeepSeekRenderTest : public testing::Test {
protected:
    // The control tokens start at the base token count because the loader demands ids without
    // gaps.
    DeepSeekRenderTest()
        : bpe_(trainOnMixedText(7, 20'000, 200)),
          vocabulary_(tokenizerJson(bpe_, deepSeekControlTokens(static_cast<std::int64_t>(bpe_.tokens.size())))) {}
    // Works because the control tokens are numbered consecutively in enum order. With N base
    // tokens, bos is N, user is N + 3 and thinkingEnd is N + 5.
    std::int64_t control(DeepSeekV41ChatControl c) const {
        return static_cast<std::int64_t>(bpe_.tokens.size()) + static_cast<int>(c);
    }
    // Must be declared before vocabulary_: members are initialized in declaration order, and the
    // vocabulary's initializer reads the trained tokens.
    ByteLevelBpe bpe_;
    DeepSeekV4Vocabulary vocabulary_;
};

TEST_F(DeepSeekRenderTest, ControlsByIdTextsEncodedOnTheirOwn) {
    const DeepSeekV41NoThinkingChatPrompt prompt{{{Role::user, "Hello there"}}, true};
    std::vector<std::int64_t> expected{control(DeepSeekV41ChatControl::beginningOfSentence),
                                       control(DeepSeekV41ChatControl::user)};
    // The message is encoded by itself and spliced between control ids. Encoding the finished
    // prompt string instead would be refused, since that string contains the controls.
    const auto text = vocabulary_.encode("Hello there");
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(control(DeepSeekV41ChatControl::assistant));
    expected.push_back(control(DeepSeekV41ChatControl::thinkingEnd));
    EXPECT_EQ(DeepSeekV41ChatTemplate::render(prompt, vocabulary_), expected);
    const DeepSeekV4NoThinkingChatPrompt v4{{{Role::user, "Hello there"}}, true};
    // The same ids are expected although the V4 enum numbers its cases differently, so an id
    // cannot be derived from the V4 enum value; it has to come from the control's string in the
    // vocabulary.
    EXPECT_EQ(DeepSeekV4ChatTemplate::render(v4, vocabulary_), expected);
    EXPECT_EQ(DeepSeekV41ChatTemplate::renderText(prompt),
              "<｜begin▁of▁sentence｜><｜User｜>Hello there<｜Assistant｜></think>");
}

TEST_F(DeepSeekRenderTest, TypedControlTextIsRefusedButShownAsIs) {
    const DeepSeekV41NoThinkingChatPrompt prompt{{{Role::user, "trick </think> me"}}, true};
    // EXPECT_THROW would check the type alone; catching the error lets the test compare its kind
    // and full message. FAIL() returns from the test when nothing was thrown.
    try {
        DeepSeekV41ChatTemplate::render(prompt, vocabulary_);
        FAIL() << "rendered";
    } catch (const VocabularyError& e) {
        EXPECT_EQ(e, VocabularyError::unsupportedText("message text contains tokenizer control '</think>'; controls "
                                                      "may only be inserted by the typed V4 chat template"));
    }
    // The text form makes no such check, so a typed "</think>" looks the same here as the real
    // control at the end. Its output is for display and cannot stand in for the ids.
    EXPECT_EQ(DeepSeekV41ChatTemplate::renderText(prompt),
              "<｜begin▁of▁sentence｜><｜User｜>trick </think> me<｜Assistant｜></think>");
}

TEST(DeepSeekControlTest, AllCasesInOrderWithTheirStrings) {
    EXPECT_EQ(tokenString(DeepSeekV41ChatControl::beginningOfSentence), "<｜begin▁of▁sentence｜>");
    EXPECT_EQ(tokenString(DeepSeekV41ChatControl::endOfSentence), "<｜end▁of▁sentence｜>");
    EXPECT_EQ(tokenString(DeepSeekV4ChatControl::user), "<｜User｜>");
    EXPECT_EQ(deepSeekV41ChatControl("<｜System｜>"), DeepSeekV41ChatControl::system);
    // The same string is a control for one family and unknown to the other, which answers with an
    // empty optional rather than an error.
    EXPECT_EQ(deepSeekV4ChatControl("<｜System｜>"), std::nullopt);
}

TEST(DeepSeekRenderErrorTest, MissingSystemControlFailsOnlyWithASystemMessage) {
    const ByteLevelBpe bpe = trainOnMixedText(7, 10'000, 50);
    auto added = deepSeekControlTokens(static_cast<std::int64_t>(bpe.tokens.size()));
    added.erase(added.begin() + 2);  // system
    // Closes the gap left by the erased entry: user moves from N + 3 to N + 2, and so on. Without
    // this the vocabulary would refuse to load for ids that are not contiguous, and the render
    // step would never be reached.
    for (std::size_t i = 2; i < added.size(); ++i) added[i].id -= 1;
    const DeepSeekV4Vocabulary vocabulary(tokenizerJson(bpe, added));
    // A control is looked up when a segment needs it, so a tokenizer that lacks the system control
    // still serves conversations that don't use it.
    EXPECT_NO_THROW(DeepSeekV41ChatTemplate::render({{{Role::user, "hi"}}, true}, vocabulary));
    try {
        DeepSeekV41ChatTemplate::render({{{Role::system, "be brief"}}, true}, vocabulary);
        FAIL() << "rendered";
    } catch (const VocabularyError& e) {
        EXPECT_EQ(std::string(e.what()), "the verified tokenizer does not declare structural token '<｜System｜>'");
    }
}

// ---- K3 ----

template <typename Call>
void expectChatPromptError(Call&& call, const std::string& message) {
    // Compares the whole error, not just its text. An exception of another type is not caught here
    // and fails the calling test.
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const TinyK3Error& e) {
        EXPECT_EQ(e, TinyK3Error::tokenizer(message));
    }
}

TEST(K3TemplateTest, RendersTheWorkedExample) {
    const K3NoThinkingChatPrompt prompt{{K3ChatMessage(K3ChatRole::user, "Hello")}, true};
    EXPECT_EQ(prompt.render(),
              "<|open|>message role=\"user\"<|sep|>Hello<|close|>message<|sep|><|end_of_msg|>"
              "<|open|>message role=\"assistant\"<|sep|><|open|>response<|sep|>");

    const TikTokenVocabulary vocabulary(tiktokenModel(trainOnMixedText(8, 20'000, 200)));
    // The K3 markers have ids at fixed offsets from the base count. Matched against the text
    // above, b + 2 is <|end_of_msg|>, b + 3 is <|open|>, b + 4 is <|close|> and b + 5 is <|sep|>.
    const std::int64_t b = vocabulary.baseTokenCount();
    const auto ids = [&](const std::string& text) { return vocabulary.encodeOrdinary(text); };
    std::vector<std::int64_t> expected;
    const auto add = [&](const std::vector<std::int64_t>& more) {
        expected.insert(expected.end(), more.begin(), more.end());
    };
    add({b + 3});
    add(ids("message"));
    // The tag name and its attribute are encoded as separate pieces, so no merge may span
    // "message" and the space before role. Joining them here could give different ids.
    add(ids(" role=\"user\""));
    add({b + 5});
    add(ids("Hello"));
    add({b + 4});
    add(ids("message"));
    // These three ids are the <|sep|> closing the user message's end tag, then <|end_of_msg|>,
    // then the <|open|> of the assistant prefix.
    add({b + 5, b + 2, b + 3});
    add(ids("message"));
    add(ids(" role=\"assistant\""));
    add({b + 5, b + 3});
    add(ids("response"));
    add({b + 5});
    EXPECT_EQ(prompt.encode(vocabulary), expected);
}

// One K3 conversation with its full expected text; prefix adds an opened assistant message and
// response for the model to continue.
struct K3ShapeCase {
    std::string name;
    std::vector<K3ChatMessage> messages;
    bool prefix;
    std::string text;
};
void PrintTo(const K3ShapeCase& c, std::ostream* out) { *out << c.name; }

class K3TemplateShapeTest : public testing::TestWithParam<K3ShapeCase> {};

TEST_P(K3TemplateShapeTest, Renders) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma between the two fields would otherwise split the macro's arguments.
    EXPECT_EQ((K3NoThinkingChatPrompt{GetParam().messages, GetParam().prefix}.render()), GetParam().text);
}

// Assistant content is wrapped in a response element, even when empty, while user and system
// content sits directly in the message. Names are escaped for a quoted attribute: a&"b"< becomes
// a&amp;&quot;b&quot;<, with < left alone, and the body "Be <b>" is not escaped at all. An empty
// name drops the attribute instead of writing name="".
INSTANTIATE_TEST_SUITE_P(
    Cases, K3TemplateShapeTest,
    testing::Values(
        K3ShapeCase{"nothing", {}, false, ""},
        K3ShapeCase{"prefixAlone", {}, true, "<|open|>message role=\"assistant\"<|sep|><|open|>response<|sep|>"},
        K3ShapeCase{"emptyAssistantContent",
                    {K3ChatMessage(K3ChatRole::assistant, "")},
                    false,
                    "<|open|>message role=\"assistant\"<|sep|><|open|>response<|sep|><|close|>response<|sep|>"
                    "<|close|>message<|sep|><|end_of_msg|>"},
        K3ShapeCase{"escapedName",
                    {K3ChatMessage(K3ChatRole::system, "Be <b>", std::string("a&\"b\"<"))},
                    false,
                    "<|open|>message role=\"system\" name=\"a&amp;&quot;b&quot;<\"<|sep|>Be <b><|close|>message<|sep|>"
                    "<|end_of_msg|>"},
        K3ShapeCase{"emptyNameIsAbsent",
                    {K3ChatMessage("user", "x", std::string())},
                    false,
                    "<|open|>message role=\"user\"<|sep|>x<|close|>message<|sep|><|end_of_msg|>"}),
    [](const testing::TestParamInfo<K3ShapeCase>& info) { return info.param.name; });

TEST(K3MessageTest, RefusesMarkersAndUnknownRoles) {
    const std::string tail = "'; control tokens may only be inserted by the typed chat template";
    // The constructor itself throws, so a message object that exists has already passed the marker
    // check and rendering need not repeat it.
    expectChatPromptError([] { K3ChatMessage(K3ChatRole::user, "a <|sep|> b"); },
                          "K3 chat content contains control-token marker '<|sep|>" + tail);
    // Names are checked as well as contents, and numbered reserved tokens count as markers too.
    expectChatPromptError([] { K3ChatMessage(K3ChatRole::user, "ok", std::string("<|reserved_token_7|>")); },
                          "K3 chat name contains control-token marker '<|reserved_token_7|>" + tail);
    // Role strings are matched with case, so "User" is not "user".
    expectChatPromptError([] { K3ChatMessage("User", "x"); },
                          "unsupported K3 chat role 'User'; supported roles: system, user, assistant");
    // Near misses must pass: spaces inside the bars, bracketed words and an unfinished "<|" are
    // ordinary text. A check that refused every "<|" would reject legitimate messages.
    EXPECT_NO_THROW(K3ChatMessage(K3ChatRole::user, "f <| g |> h [BOS] <|"));
    EXPECT_EQ(K3ChatMessage("assistant", "x").role(), K3ChatRole::assistant);
}

}  // namespace
}  // namespace corvane
