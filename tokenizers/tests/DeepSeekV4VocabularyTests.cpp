/*
 * Loads small tokenizer.json documents into the DeepSeek vocabulary and checks loading, encoding
 * and decoding. Most vocabularies start from a hand-made base where each single byte's id is its
 * own value, so expected ids can be written as literals; larger ones are trained from fixed seeds.
 * The loading tests damage a valid document in one respect and expect the matching refusal. Merge
 * results are compared with fixed cases and with a plain rescanning merge, and the closing tests
 * encode text and demand the same bytes back from decode.
 */
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

#include "tokenizers/bpe/ByteLevelAlphabet.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/RescanningMerge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace corvane {

// Has to live in the error's own namespace and not in the unnamed one below, because
// argument-dependent lookup searches the namespace of the type being printed.
void PrintTo(const VocabularyError& e, std::ostream* out) { *out << e.what(); }

namespace {

using namespace tokenizertesting;
using Json = nlohmann::ordered_json;

// The 256 single bytes, then `extra` tokens, with rules given as "left right" byte strings.
ByteLevelBpe handMade(const std::vector<std::string>& extra,
                      const std::vector<std::pair<std::string, std::string>>& rules) {
    ByteLevelBpe bpe;
    // Byte b gets id b, so 'a' is 97, and the first extra token gets 256. The literal ids
    // throughout these tests depend on this order.
    for (int b = 0; b < 256; ++b) bpe.tokens.emplace_back(1, static_cast<char>(b));
    for (const auto& token : extra) bpe.tokens.push_back(token);
    // Throws when a rule names a token that was never added, so a mistyped case stops with a clear
    // message instead of producing a wrong merge table.
    const auto idOf = [&](const std::string& bytes) {
        for (std::size_t i = 0; i < bpe.tokens.size(); ++i) {
            if (bpe.tokens[i] == bytes) return static_cast<std::int64_t>(i);
        }
        throw std::logic_error("no token " + bytes);
    };
    // A rule's position is its rank: earlier rules win. Both sides must already be tokens, so a
    // rule using "ab" needs "ab" among the extras.
    for (const auto& [left, right] : rules) bpe.merges.emplace_back(idOf(left), idOf(right));
    return bpe;
}

// Goes through the JSON text, so tests that call this exercise the real loading path too.
DeepSeekV4Vocabulary load(const ByteLevelBpe& bpe, const std::vector<AddedToken>& added = {}) {
    return DeepSeekV4Vocabulary(tokenizerJson(bpe, added));
}

std::vector<std::string> spelt(const DeepSeekV4Vocabulary& vocabulary, const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out;
    // An id without a string becomes "?", which keeps the list the same length and makes the
    // mismatch visible in the failure output.
    for (const auto id : ids) out.push_back(vocabulary.tokenString(id).value_or("?"));
    return out;
}

// ---- loading ----

struct LoadCase {
    // change edits a document that would otherwise load, and message is the complete error text
    // expected afterwards.
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
};
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class DeepSeekLoadRefusalTest : public testing::TestWithParam<LoadCase> {};

TEST_P(DeepSeekLoadRefusalTest, RefusesWithTheFirstFailingCheck) {
    const ByteLevelBpe bpe = handMade({"ab", "abc"}, {{"a", "b"}, {"ab", "c"}});
    // The base holds 256 bytes plus "ab" as 256 and "abc" as 257, so the controls must start at
    // 258; the six of them end at 263. The cases below rely on these numbers and on the controls'
    // order.
    Json document = tokenizerDocument(bpe, deepSeekControlTokens(258));
    GetParam().change(document);
    try {
        DeepSeekV4Vocabulary vocabulary(document.dump());
        FAIL() << "loaded";
    } catch (const VocabularyError& e) {
        EXPECT_EQ(e, VocabularyError::invalid(GetParam().message));
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

const std::string schema = "the verified tokenizer is not the supported no-dropout byte-level BPE schema";

// Each edit has to get past the earlier checks to reach its own message. Setting "a" to 98
// collides with "b"; moving "abc" from 257 to 300 leaves a gap; moving control 5 from 263 to 270
// leaves one in the complete table. Rule "b c" is well formed but "bc" is no token. In the regex
// case, offset 3 is the end of the three-character pattern "[a-".
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekLoadRefusalTest,
    testing::Values(
        LoadCase{"topLevelArray", [](Json& d) { d = Json::array(); }, "tokenizer.json is not a JSON object"},
        LoadCase{"versionNumber", [](Json& d) { d["version"] = 1.0; }, schema},
        LoadCase{"modelTypeWordPiece", [](Json& d) { d["model"]["type"] = "WordPiece"; }, schema},
        LoadCase{"dropoutSet", [](Json& d) { d["model"]["dropout"] = 0.1; }, schema},
        LoadCase{"dropoutMissing", [](Json& d) { d["model"].erase("dropout"); }, schema},
        LoadCase{"unknownTokenSet", [](Json& d) { d["model"]["unk_token"] = "<unk>"; }, schema},
        LoadCase{"subwordPrefix", [](Json& d) { d["model"]["continuing_subword_prefix"] = "##"; }, schema},
        LoadCase{"byteFallbackTrue", [](Json& d) { d["model"]["byte_fallback"] = true; }, schema},
        LoadCase{"fuseUnknownMissing", [](Json& d) { d["model"].erase("fuse_unk"); }, schema},
        LoadCase{"vocabEmpty", [](Json& d) { d["model"]["vocab"] = Json::object(); },
                 "the BPE vocabulary is empty or malformed"},
        LoadCase{"vocabIdFractional", [](Json& d) { d["model"]["vocab"]["a"] = 97.5; },
                 "the BPE vocabulary has duplicate or invalid ids"},
        LoadCase{"vocabIdString", [](Json& d) { d["model"]["vocab"]["a"] = "97"; },
                 "the BPE vocabulary has duplicate or invalid ids"},
        LoadCase{"vocabIdBoolean", [](Json& d) { d["model"]["vocab"]["a"] = true; },
                 "the BPE vocabulary has duplicate or invalid ids"},
        LoadCase{"vocabIdShared", [](Json& d) { d["model"]["vocab"]["a"] = 98; },
                 "the BPE vocabulary has duplicate or invalid ids"},
        LoadCase{"vocabIdNegative", [](Json& d) { d["model"]["vocab"]["a"] = -1; },
                 "the BPE vocabulary has duplicate or invalid ids"},
        LoadCase{"vocabIdGap", [](Json& d) { d["model"]["vocab"]["abc"] = 300; },
                 "the BPE vocabulary ids are not contiguous from zero"},
        LoadCase{"addedTableMissing", [](Json& d) { d.erase("added_tokens"); },
                 "tokenizer.json has no added-token table"},
        LoadCase{"addedElementNotObject", [](Json& d) { d["added_tokens"].push_back(3); },
                 "tokenizer.json has no added-token table"},
        LoadCase{"addedContentEmpty", [](Json& d) { d["added_tokens"][0]["content"] = ""; },
                 "the added-token table is malformed"},
        LoadCase{"addedLstripTrue", [](Json& d) { d["added_tokens"][1]["lstrip"] = true; },
                 "the added-token table is malformed"},
        LoadCase{"addedSpecialMissing", [](Json& d) { d["added_tokens"][1].erase("special"); },
                 "the added-token table is malformed"},
        LoadCase{"addedIdFractional", [](Json& d) { d["added_tokens"][1]["id"] = 259.5; },
                 "the added-token table is malformed"},
        LoadCase{"addedDisagreesWithBase", [](Json& d) { d["added_tokens"][0]["id"] = 97; },
                 "added token id 97 disagrees with the BPE vocabulary"},
        LoadCase{"addedIdRepeated", [](Json& d) { d["added_tokens"][1]["id"] = 258; },
                 "the added-token table contains duplicates"},
        LoadCase{"addedContentRepeated",
                 [](Json& d) { d["added_tokens"][1]["content"] = d["added_tokens"][0]["content"]; },
                 "the added-token table contains duplicates"},
        LoadCase{"addedReusesBaseStringUnderAnotherId", [](Json& d) { d["added_tokens"][0]["content"] = "abc"; },
                 "added token id 258 reuses the string of BPE vocabulary id 257"},
        LoadCase{"completeIdsGap", [](Json& d) { d["added_tokens"][5]["id"] = 270; },
                 "the complete tokenizer ids are not contiguous"},
        LoadCase{"mergesNotStrings",
                 [](Json& d) {
                     // Rules written as two-element arrays are refused; this loader takes "left
                     // right" strings.
                     d["model"]["merges"] = Json::array({Json::array({"a", "b"})});
                 },
                 "the BPE merge table is malformed"},
        LoadCase{"mergeWithoutSpace", [](Json& d) { d["model"]["merges"][1] = "abc"; }, "BPE merge 1 is malformed"},
        LoadCase{"mergeLeadingSpace", [](Json& d) { d["model"]["merges"][0] = " ab"; }, "BPE merge 0 is malformed"},
        LoadCase{"mergeTrailingSpace", [](Json& d) { d["model"]["merges"][0] = "ab "; }, "BPE merge 0 is malformed"},
        LoadCase{"mergeRepeated", [](Json& d) { d["model"]["merges"][1] = "a b"; },
                 "BPE merge 1 is duplicated or produces no vocabulary token"},
        LoadCase{"mergeProducesNoToken", [](Json& d) { d["model"]["merges"][1] = "b c"; },
                 "BPE merge 1 is duplicated or produces no vocabulary token"},
        LoadCase{"preTokenizerOfThree", [](Json& d) { d["pre_tokenizer"]["pretokenizers"].erase(0); },
                 "the byte-level pre-tokenizer sequence is missing"},
        LoadCase{"splitMergedBehaviour",
                 [](Json& d) { d["pre_tokenizer"]["pretokenizers"][1]["behavior"] = "Removed"; },
                 "pre-tokenizer split 1 is unsupported"},
        LoadCase{"splitInverted", [](Json& d) { d["pre_tokenizer"]["pretokenizers"][2]["invert"] = true; },
                 "pre-tokenizer split 2 is unsupported"},
        LoadCase{"splitPatternString",
                 [](Json& d) {
                     // A literal String pattern is refused even though it is a plain split,
                     // because a Regex pattern is required.
                     d["pre_tokenizer"]["pretokenizers"][0]["pattern"] = Json{{"String", " "}};
                 },
                 "pre-tokenizer split 0 is unsupported"},
        LoadCase{"finalStepUsesRegex", [](Json& d) { d["pre_tokenizer"]["pretokenizers"][3]["use_regex"] = true; },
                 "the final byte-level pre-tokenizer is unsupported"},
        LoadCase{"decoderMissing", [](Json& d) { d.erase("decoder"); }, "the tokenizer has no byte-level decoder"},
        LoadCase{"patternDoesNotCompile",
                 [](Json& d) { d["pre_tokenizer"]["pretokenizers"][1]["pattern"]["Regex"] = "[a-"; },
                 "a byte-level pre-tokenizer regex did not compile: U_REGEX_INVALID_RANGE at offset 3"},
        LoadCase{"baseStringOutsideAlphabet",
                 [](Json& d) {
                     // Three edits that belong together. "x y" takes over id 257 so the ids stay
                     // contiguous, and the second rule goes because it produces "abc", which would
                     // now fail the earlier merge check. What remains wrong is the raw space,
                     // which the byte-level alphabet spells as another character.
                     d["model"]["vocab"].erase("abc");
                     d["model"]["vocab"]["x y"] = 257;
                     d["model"]["merges"].erase(1);
                 },
                 "BPE token id 257 cannot be decoded by the declared byte-level alphabet"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST(DeepSeekLoadTest, NotJsonAtAll) {
    EXPECT_THROW(
        {
            try {
                DeepSeekV4Vocabulary vocabulary("{\"version\": ");
            } catch (const VocabularyError& e) {
                EXPECT_EQ(std::string(e.what()), "tokenizer.json is not a JSON object");
                // Rethrown so that the surrounding EXPECT_THROW sees the error; the inner catch
                // exists just to check the message.
                throw;
            }
        },
        VocabularyError);
}

TEST(DeepSeekLoadTest, AcceptsWholeFloatIdsEmptyTablesAndAnAddedTokenOverABaseId) {
    const ByteLevelBpe bpe = handMade({"ab"}, {});
    // The added token repeats a base token with the same id and the same string, which is allowed.
    // It is counted once, so both sizes below are 257.
    Json document = tokenizerDocument(bpe, {AddedToken{256, "ab", true}});
    // A whole number written as a float is a valid id, unlike the 97.5 refused above.
    document["model"]["vocab"]["ab"] = 256.0;
    const DeepSeekV4Vocabulary vocabulary(document.dump());
    EXPECT_EQ(vocabulary.baseTokenCount(), 257);
    EXPECT_EQ(vocabulary.vocabularySize(), 257);
    EXPECT_EQ(vocabulary.structuralTokenID("ab"), 256);
}

// ---- merging ----

struct MergeCase {
    // A vocabulary, its rules in rank order, one word and the pieces it must end up as.
    std::string name;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> rules;
    std::string word;
    std::vector<std::string> pieces;  // byte strings
};
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

class DeepSeekMergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(DeepSeekMergeTest, MergesLowestRankLeftmostFirst) {
    const MergeCase& c = GetParam();
    const auto vocabulary = load(handMade(c.extra, c.rules));
    std::vector<std::string> expected;
    // Cases give raw bytes while the vocabulary reports strings in the byte-level alphabet, so the
    // expected pieces are converted before comparing.
    for (const auto& piece : c.pieces) expected.push_back(byteLevel::spelt(piece));
    EXPECT_EQ(spelt(vocabulary, vocabulary.encode(c.word)), expected);
}

// The chain case runs "abcdab" through its ranks: rule 0 gives a b cd a b, rule 1 gives ab cd ab,
// and rule 2 joins the first two into abcd ab. In the whole-word case no rule leads to "abc", yet
// the word is a token itself and is returned before merging starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekMergeTest,
    testing::Values(MergeCase{"equalRanksLeftmostFirst", {"aa"}, {{"a", "a"}}, "aaa", {"aa", "a"}},
                    MergeCase{"lowerRankFirst", {"ab", "ba"}, {{"a", "b"}, {"b", "a"}}, "aba", {"ab", "a"}},
                    MergeCase{"wholeWordBeforeRules", {"ab", "abc"}, {{"a", "b"}}, "abc", {"abc"}},
                    MergeCase{"chainsIntoLongerTokens",
                              {"ab", "cd", "abcd"},
                              {{"c", "d"}, {"a", "b"}, {"ab", "cd"}},
                              "abcdab",
                              {"abcd", "ab"}},
                    MergeCase{"noRulesSingleBytes", {}, {}, "xyz", {"x", "y", "z"}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(DeepSeekMergeTest, MergeLineSplitsAtItsFirstSpace) {
    // Spelt, the second rule is "Ġ Ġa": left "Ġ", right "Ġa". Splits that never match keep "  a" whole.
    const ByteLevelBpe bpe = handMade({" a", "  a"}, {{" ", "a"}, {" ", " a"}});
    const DeepSeekV4Vocabulary vocabulary(tokenizerJson(bpe, {}, {"q", "q", "q"}));
    EXPECT_EQ(spelt(vocabulary, vocabulary.encode("  a")), std::vector<std::string>{byteLevel::spelt("  a")});
}

// The merge as written out longhand: rescan every pair after every merge, lowest rule first.
std::vector<std::string> naiveMerge(const ByteLevelBpe& bpe, const std::string& word) {
    std::map<std::string, std::int64_t> tokens;
    for (std::size_t i = 0; i < bpe.tokens.size(); ++i) tokens.emplace(bpe.tokens[i], i);
    // Mirrors the encoder's rule that a word which is itself a token is taken whole, even where
    // merging would stop at smaller pieces.
    if (tokens.contains(word)) return {word};
    std::map<std::pair<std::string, std::string>, std::int64_t> ranks;
    for (std::size_t i = 0; i < bpe.merges.size(); ++i) {
        // Keyed by the two byte strings because the rescanning merge asks about strings, not ids.
        // emplace keeps the first entry, so a repeated pair would retain its lower rank.
        ranks.emplace(std::pair{bpe.tokens[static_cast<std::size_t>(bpe.merges[i].first)],
                                bpe.tokens[static_cast<std::size_t>(bpe.merges[i].second)]},
                      i);
    }
    return rescanningMerge(word, [&](const std::string& left, const std::string& right) {
        const auto found = ranks.find({left, right});
        // An empty optional tells the merge that the pair has no rule and must stay apart.
        return found == ranks.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    });
}

TEST(DeepSeekMergeTest, HeapAgreesWithRescanningOnSeededWords) {
    std::map<std::string, std::int64_t> counts;
    for (const auto& word : seededWords(11, 3000, "abcdef")) counts[word] += 1;
    const ByteLevelBpe bpe = trainByteLevelBpe(counts, 120);
    const auto vocabulary = load(bpe);
    // These words come from another seed and add the letter g, which the training words never
    // contain. No trained rule can include it, so merging has to stop on either side of a g.
    for (const auto& word : seededWords(12, 4000, "abcdefg")) {
        std::vector<std::string> expected;
        // The reference applies no pre-tokenizer, so the comparison relies on the splits leaving
        // each word whole.
        for (const auto& part : naiveMerge(bpe, word)) expected.push_back(byteLevel::spelt(part));
        ASSERT_EQ(spelt(vocabulary, vocabulary.encode(word)), expected) << word;
    }
}

// ---- refusals while encoding ----

TEST(DeepSeekEncodeTest, RefusesTextHoldingTheLongestControl) {
    // "<cc>" is marked as not special and is still refused: being in the added table is what
    // counts, not the special flag.
    const auto vocabulary = load(
        handMade({}, {}), {AddedToken{256, "<c>", true}, AddedToken{257, "<cc>", false}, AddedToken{258, "<b>", true}});
    struct Row {
        std::string text;
        std::string named;
    };
    // In the middle row both controls are three bytes long, and "<b>" is the one named although
    // "<c>" comes first in the text and in the table. Neither position nor id decides between
    // controls of equal length.
    for (const Row& row : {Row{"x<cc>y", "<cc>"}, Row{"x<c>y<b>", "<b>"}, Row{"word<c>word", "<c>"}}) {
        try {
            vocabulary.encode(row.text);
            ADD_FAILURE() << row.text;
        } catch (const VocabularyError& e) {
            EXPECT_EQ(
                e, VocabularyError::unsupportedText("message text contains tokenizer control '" + row.named +
                                                    "'; controls may only be inserted by the typed V4 chat template"));
        }
    }
}

TEST(DeepSeekEncodeTest, RefusesBytesThatAreNotUtf8) {
    const auto vocabulary = load(handMade({}, {}));
    try {
        // 0xC3 opens a two-byte character that never finishes. The whole call is refused; the
        // valid "ab" before it yields no partial result.
        vocabulary.encode("ab\xC3");
        FAIL() << "encoded";
    } catch (const VocabularyError& e) {
        EXPECT_EQ(e, VocabularyError::invalid("text is not valid UTF-8"));
    }
}

TEST(DeepSeekEncodeTest, LoneByteMissingFromTheVocabularyIsRefused) {
    ByteLevelBpe bpe = handMade({}, {});
    // Cutting from the end keeps ids 0 to 127 contiguous, so the vocabulary still loads and the
    // failure waits until encoding.
    bpe.tokens.resize(128);  // no bytes above 127
    const auto vocabulary = load(bpe);
    try {
        // These two bytes are valid UTF-8 for one character, so they pass the text check and fail
        // later, when a single byte turns out to have no token.
        vocabulary.encode("\xC3\xA9");
        FAIL() << "encoded";
    } catch (const VocabularyError& e) {
        EXPECT_EQ(e, VocabularyError::invalid("the BPE merge result is absent from the verified vocabulary"));
    }
}

// Added contents spelt in the byte-level alphabet ("\u0120hi" is " hi" spelt) are reachable only by
// their literal text, which is refused: plain text never encodes to a control id.
TEST(DeepSeekEncodeTest, AnAddedTokenSpeltInTheByteAlphabetIsNotReachedFromPlainText) {
    const auto vocabulary = load(handMade({" h"}, {{" ", "h"}}), {AddedToken{257, "\u0120hi", true}});
    const std::vector<std::int64_t> ids = vocabulary.encode(" hi");
    // " h" merges to 256 and 'i' keeps id 105. If the whole-word lookup also searched added
    // tokens, the spelt form of " hi" would match and return control id 257.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{256, 'i'}));
    EXPECT_THROW(vocabulary.encode("\u0120hi"), VocabularyError);
}

// A lone byte the base vocabulary lacks is refused, not answered with an added token spelling it
// ("\u00C3" and "\u00A9" spell the two bytes of "\u00E9").
TEST(DeepSeekEncodeTest, ALoneByteSpeltByAnAddedTokenIsStillMissing) {
    ByteLevelBpe bpe = handMade({}, {});
    bpe.tokens.resize(128);
    // The added ids continue at 128 and 129 after the shortened base. In the byte-level alphabet
    // these two characters stand for the bytes with the same values, so a lookup over all tokens
    // would wrongly succeed.
    const auto vocabulary = load(bpe, {AddedToken{128, "\u00C3", true}, AddedToken{129, "\u00A9", true}});
    try {
        vocabulary.encode("\u00E9");
        FAIL() << "encoded";
    } catch (const VocabularyError& e) {
        EXPECT_EQ(e, VocabularyError::invalid("the BPE merge result is absent from the verified vocabulary"));
    }
}

TEST(DeepSeekEncodeTest, EmptyTextGivesNoIds) { EXPECT_TRUE(load(handMade({}, {})).encode("").empty()); }

TEST(DeepSeekEncodeTest, StructuralLookupOnlyFindsAddedTokens) {
    const auto vocabulary = load(handMade({"ab"}, {{"a", "b"}}), deepSeekControlTokens(257));
    // The base ends at 256, so the controls start at 257 and "</think>", the sixth, is 262.
    EXPECT_EQ(vocabulary.structuralTokenID("</think>"), 262);
    // "ab" exists as a base token but was not added, so it gets the same refusal as a string that
    // exists nowhere.
    for (const std::string content : {"ab", "<nothing>"}) {
        try {
            vocabulary.structuralTokenID(content);
            ADD_FAILURE() << content;
        } catch (const VocabularyError& e) {
            EXPECT_EQ(e, VocabularyError::invalid("the verified tokenizer does not declare structural token '" +
                                                  content + "'"));
        }
    }
}

// ---- decoding ----

struct DecodeCase {
    // Ids, possibly split mid-character or out of range, and the text they must decode to.
    std::string name;
    std::vector<std::int64_t> ids;
    std::string text;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DeepSeekDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DeepSeekDecodeTest, NeverFails) {
    ByteLevelBpe bpe = handMade({"\xC3\xA9"}, {{"\xC3", "\xA9"}});
    // Ids 0 to 255 are bytes, 256 is the merged two-byte character, and 257 and 258 are added
    // tokens, so 259 is the first id out of range.
    Json document = tokenizerDocument(bpe, {AddedToken{257, "<x>", false}, AddedToken{258, "<y>", true}});
    const DeepSeekV4Vocabulary vocabulary(document.dump());
    EXPECT_EQ(vocabulary.decode(GetParam().ids), GetParam().text);
}

// Bytes are gathered across ids before being read as UTF-8, so 0xC3 then 0xA9 form one character.
// An added token ends the gathering: with 257 between them, each half becomes a replacement
// character. Bad ids turn into visible text instead of errors, including the smallest 64-bit
// value, whose negation does not fit the type. The "a" is a separate literal because the hex
// escape before it would otherwise absorb it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekDecodeTest,
    testing::Values(DecodeCase{"empty", {}, ""},
                    DecodeCase{"bytesJoinAcrossIds",
                               {0xC3, 0xA9, 'a'},
                               "\xC3\xA9"
                               "a"},
                    DecodeCase{"mergedCharacter", {256}, "\xC3\xA9"},
                    DecodeCase{"truncatedTailIsReplaced", {'a', 0xC3}, "a\xEF\xBF\xBD"},
                    DecodeCase{"controlSplitsACharacter", {0xC3, 257, 0xA9}, "\xEF\xBF\xBD<x>\xEF\xBF\xBD"},
                    DecodeCase{"nonSpecialAddedVerbatim", {257, 258}, "<x><y>"},
                    DecodeCase{"minusOne", {-1}, "<|invalid_token_-1|>"},
                    DecodeCase{"smallestId", {INT64_MIN}, "<|invalid_token_-9223372036854775808|>"},
                    DecodeCase{"atVocabularySize", {259, 'b'}, "<|invalid_token_259|>b"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(DeepSeekDecodeTest, UndecodableBaseStringOfAnAddedIdDecodesAsItsContent) {
    // A base string outside the alphabet is allowed only under an added id, which decodes verbatim.
    Json document = tokenizerDocument(handMade({}, {}), {AddedToken{256, "<｜x｜>", true}});
    // Written into the base table after the document is built, with the same id and string as the
    // added token so that the two tables agree. Without the added entry, a base string like this
    // is refused at load.
    document["model"]["vocab"]["<｜x｜>"] = 256;
    const DeepSeekV4Vocabulary vocabulary(document.dump());
    const std::vector<std::int64_t> ids{'a', 256};
    EXPECT_EQ(vocabulary.decode(ids), "a<｜x｜>");
}

TEST(DeepSeekRoundTripTest, DecodeOfEncodeGivesTheTextBack) {
    const ByteLevelBpe bpe = trainOnMixedText(3, 40'000, 300);
    const auto vocabulary = load(bpe, deepSeekControlTokens(static_cast<std::int64_t>(bpe.tokens.size())));
    // These seeds differ from the training seed 3, so the text is not simply what the rules were
    // learned from.
    for (std::uint64_t seed = 20; seed < 26; ++seed) {
        // The tail adds tabs, line breaks and repeated spaces. The exact comparison would catch
        // any whitespace the splits dropped or normalised.
        const std::string text = seededMixedText(seed, 4'000) + " \t\r\n  end";
        EXPECT_EQ(vocabulary.decode(vocabulary.encode(text)), text);
    }
}

TEST(DeepSeekHangGuardTest, LongRunsEncodeInBoundedTime) {
    const ByteLevelBpe bpe = trainOnMixedText(3, 40'000, 300);
    const auto vocabulary = load(bpe);
    // About a million letters without a space, so the splits have no word boundary to break the
    // run at and merging may face one huge piece.
    std::string letters;
    SeededRandom random(5);
    while (letters.size() < (1u << 20)) letters += static_cast<char>('a' + random.below(26));
    std::string blob;
    // Mixed cases, digits and two symbols give shorter runs of one character class than the
    // letters do, which puts more of the load on the split patterns.
    static constexpr std::string_view base64Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (blob.size() < (1u << 20)) blob += base64Alphabet[random.below(64)];
    for (const std::string* text : {&letters, &blob}) {
        const auto started = std::chrono::steady_clock::now();
        const auto ids = vocabulary.encode(*text);
        // The time is checked after encode returns, so this reports a slow call but does not
        // interrupt one. The limit is wide enough to ignore machine speed and still expose a merge
        // whose cost grows with the square of the length: a million bytes would mean around 10^12
        // steps.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        // Decoding confirms that the speed was not gained by losing or altering bytes.
        EXPECT_EQ(vocabulary.decode(ids), *text);
    }
}

}  // namespace
}  // namespace corvane
