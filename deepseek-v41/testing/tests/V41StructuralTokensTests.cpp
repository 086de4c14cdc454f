// The generated tokenizer made fit for the tiny model: its controls at ids 1 to 6 (bos and eos
// swapped, or the thinking end missing, where a case asks), no id at or above the size, and the
// same text when rewritten again.
#include <gtest/gtest.h>

#include <string>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/testing/V41StructuralTokens.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {
namespace {

using v41testing::goodArtifact;

// The tiny configuration's vocabulary.
std::int64_t tinyVocabulary() {
    return parseBoundedJSON<nlohmann::json>(v41testing::fileText(goodArtifact() / "inference-config.json"))
        .at("vocab_size")
        .get<std::int64_t>();
}

TEST(V41StructuralTokens, TheControlsTakeIdsOneToSixBelowTheSize) {
    const std::string generated = v41testing::fileText(goodArtifact() / "tokenizer.json");
    const std::int64_t size = tinyVocabulary();
    const std::string text = v41testing::withStructuralTokens(generated, size);
    const DeepSeekV4Vocabulary vocabulary(text);
    EXPECT_EQ(vocabulary.vocabularySize(), size);
    EXPECT_EQ(vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::beginningOfSentence)), 1);
    EXPECT_EQ(vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::endOfSentence)), 2);
    for (const auto& [token, id] : parseBoundedJSON<nlohmann::json>(text)["model"]["vocab"].items()) {
        EXPECT_LT(id.get<std::int64_t>(), size) << token;
    }
    EXPECT_EQ(v41testing::withStructuralTokens(text, size), text) << "a second rewrite changes nothing";
}

TEST(V41StructuralTokens, ABentShapeSwapsTheSentenceEndsOrDropsTheThinkingEnd) {
    const std::string generated = v41testing::fileText(goodArtifact() / "tokenizer.json");
    const std::int64_t size = tinyVocabulary();
    const DeepSeekV4Vocabulary swapped(v41testing::withStructuralTokens(generated, size, {true, false}));
    EXPECT_EQ(swapped.structuralTokenID(tokenString(DeepSeekV41ChatControl::beginningOfSentence)), 2);
    EXPECT_EQ(swapped.structuralTokenID(tokenString(DeepSeekV41ChatControl::endOfSentence)), 1);
    const DeepSeekV4Vocabulary lacking(v41testing::withStructuralTokens(generated, size, {false, true}));
    EXPECT_ANY_THROW(lacking.structuralTokenID(tokenString(DeepSeekV41ChatControl::thinkingEnd)));
}

}  // namespace
}  // namespace corvane
