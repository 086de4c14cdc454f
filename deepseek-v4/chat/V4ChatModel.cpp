#include "deepseek-v4/chat/V4ChatModel.hpp"

#include <optional>

#include "chat/ChatModelPath.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

V4ChatModel readV4ChatModel(const std::string& directory, const std::string& tokenizerPath) {
    requireUtf8ModelPath(directory);
    const std::string configurationFile = directory + "/config.json";
    std::optional<DeepSeekV4Config> configuration;
    try {
        configuration.emplace(DeepSeekV4Config::fromFile(configurationFile));
    } catch (const std::exception& error) {
        throw ChatModelFileError(configurationFile + ": " + error.what());
    }
    std::optional<DeepSeekV4Vocabulary> vocabulary;
    std::int64_t beginning = 0, end = 0;
    try {
        vocabulary.emplace(DeepSeekV4Vocabulary::fromFile(tokenizerPath));
        for (const DeepSeekV4ChatControl control : allDeepSeekV4ChatControls) {
            const std::int64_t id = vocabulary->structuralTokenID(tokenString(control));
            if (control == DeepSeekV4ChatControl::beginningOfSentence) beginning = id;
            if (control == DeepSeekV4ChatControl::endOfSentence) end = id;
        }
    } catch (const std::exception& error) {
        throw ChatModelFileError(tokenizerPath + ": " + error.what());
    }
    if (vocabulary->vocabularySize() != configuration->vocabularySize) {
        throw ChatModelFileError("the V4 tokenizer and model config declare different vocabulary sizes");
    }
    if (beginning != configuration->bosTokenID || end != configuration->eosTokenID) {
        throw ChatModelFileError("the V4 tokenizer controls do not match config bos/eos token ids");
    }
    return V4ChatModel{std::move(*configuration), std::move(*vocabulary), end};
}

}  // namespace corvane
