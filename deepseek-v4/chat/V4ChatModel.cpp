#include "deepseek-v4/chat/V4ChatModel.hpp"

#include <functional>
#include <optional>

#include "chat/ChatModelPath.hpp"
#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

namespace {

// The configuration and the tokenizer, each made by its reader (whose error is named by its file),
// checked against each other.
V4ChatModel checkedV4ChatModel(const std::function<DeepSeekV4Config()>& readConfiguration,
                               const std::string& configurationFile,
                               const std::function<DeepSeekV4Vocabulary()>& readVocabulary,
                               const std::string& tokenizerFile) {
    std::optional<DeepSeekV4Config> configuration;
    try {
        configuration.emplace(readConfiguration());
    } catch (const std::exception& error) {
        throw ChatModelFileError(configurationFile + ": " + error.what());
    }
    std::optional<DeepSeekV4Vocabulary> vocabulary;
    std::int64_t beginning = 0, end = 0;
    try {
        vocabulary.emplace(readVocabulary());
        for (const DeepSeekV4ChatControl control : allDeepSeekV4ChatControls) {
            const std::int64_t id = vocabulary->structuralTokenID(tokenString(control));
            if (control == DeepSeekV4ChatControl::beginningOfSentence) beginning = id;
            if (control == DeepSeekV4ChatControl::endOfSentence) end = id;
        }
    } catch (const std::exception& error) {
        throw ChatModelFileError(tokenizerFile + ": " + error.what());
    }
    if (vocabulary->vocabularySize() != configuration->vocabularySize) {
        throw ChatModelFileError("the V4 tokenizer and model config declare different vocabulary sizes");
    }
    if (beginning != configuration->bosTokenID || end != configuration->eosTokenID) {
        throw ChatModelFileError("the V4 tokenizer controls do not match config bos/eos token ids");
    }
    return V4ChatModel{std::move(*configuration), std::move(*vocabulary), end};
}

}  // namespace

V4ChatModel readV4ChatModel(const std::string& directory, const std::string& tokenizerPath) {
    requireUtf8ModelPath(directory);
    const std::string configurationFile = directory + "/config.json";
    return checkedV4ChatModel([&] { return DeepSeekV4Config::fromFile(configurationFile); }, configurationFile,
                              [&] { return DeepSeekV4Vocabulary::fromFile(tokenizerPath); }, tokenizerPath);
}

V4ChatModel readV4ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath) {
    requireUtf8ModelPath(documents.root());
    const std::string configurationFile = documents.root() + "/config.json";
    const std::string tokenizerFile = tokenizerPath.value_or(documents.root() + "/tokenizer.json");
    return checkedV4ChatModel(
        [&] {
            return DeepSeekV4Config::fromData(
                documents.read("config.json", DeepSeekV4ArtifactWorkload::configurationByteLimit));
        },
        configurationFile,
        [&] {
            if (tokenizerPath) return DeepSeekV4Vocabulary::fromFile(*tokenizerPath);
            return DeepSeekV4Vocabulary(
                documents.read("tokenizer.json", DeepSeekV4ArtifactWorkload::tokenizerByteLimit));
        },
        tokenizerFile);
}

}  // namespace corvane
