// Hostile tokenizer files against every tokenizer's file reader: each case must end in its typed
// refusal, within memory and without blocking.
#include <gtest/gtest.h>

#include "platform/testing/HostileFileTable.hpp"
#include "tokenizers/TokenizerFileCap.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

namespace corvane {
namespace {

TEST(TokenizerFileHostile, EveryReaderEndsEveryCaseInItsTypedRefusal) {
    expectHostileOutcomes(
        hostileFileCases(tokenizerFileCap.maximumBytes), "tokenizer",
        {
            {"DeepSeekV4Vocabulary",
             [](const std::string&, const std::string& path) { (void)DeepSeekV4Vocabulary::fromFile(path); }},
            {"TikTokenVocabulary",
             [](const std::string&, const std::string& path) { (void)TikTokenVocabulary::fromFile(path); }},
            {"Qwen4Tokenizer",
             [](const std::string&, const std::string& path) { (void)Qwen4Tokenizer::fromFile(path); }},
        },
        512ull << 20);
}

}  // namespace
}  // namespace corvane
