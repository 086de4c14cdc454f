#include "deepseek-v41/chat/V41ChatModel.hpp"

#include <optional>

#include "chat/ChatModelPath.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

V41ChatModel readV41ChatModel(const std::string& directory, const std::string& tokenizerPath) {
    requireUtf8ModelPath(directory);
    std::optional<DeepSeekV41Config> configuration;
    try {
        configuration.emplace(DeepSeekV41Config::fromDirectory(directory));
    } catch (const std::exception& error) {
        throw ChatModelFileError(directory + ": " + error.what());
    }
    std::optional<DeepSeekV4Vocabulary> vocabulary;
    std::int64_t beginning = 0, end = 0;
    try {
        vocabulary.emplace(DeepSeekV4Vocabulary::fromFile(tokenizerPath));
        for (const DeepSeekV41ChatControl control : allDeepSeekV41ChatControls) {
            const std::int64_t id = vocabulary->structuralTokenID(tokenString(control));
            if (control == DeepSeekV41ChatControl::beginningOfSentence) beginning = id;
            if (control == DeepSeekV41ChatControl::endOfSentence) end = id;
        }
    } catch (const std::exception& error) {
        throw ChatModelFileError(tokenizerPath + ": " + error.what());
    }
    if (vocabulary->vocabularySize() != configuration->vocabularySize) {
        throw ChatModelFileError("the V4.1 tokenizer and model config declare different vocabulary sizes");
    }
    if (beginning != configuration->bosTokenID || end != configuration->eosTokenID) {
        throw ChatModelFileError("the V4.1 tokenizer controls do not match config bos/eos token ids");
    }
    return V41ChatModel{std::move(*configuration), std::move(*vocabulary), end};
}

}  // namespace corvane
