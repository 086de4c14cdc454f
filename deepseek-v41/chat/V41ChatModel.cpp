#include "deepseek-v41/chat/V41ChatModel.hpp"

#include <functional>
#include <optional>

#include "chat/ChatModelPath.hpp"
#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

namespace {

// The configuration and the tokenizer, each made by its reader (whose error is named by its
// place), checked against each other.
V41ChatModel checkedV41ChatModel(const std::function<DeepSeekV41Config()>& readConfiguration,
                                 const std::string& directory,
                                 const std::function<DeepSeekV4Vocabulary()>& readVocabulary,
                                 const std::string& tokenizerFile) {
    std::optional<DeepSeekV41Config> configuration;
    try {
        configuration.emplace(readConfiguration());
    } catch (const std::exception& error) {
        throw ChatModelFileError(directory + ": " + error.what());
    }
    std::optional<DeepSeekV4Vocabulary> vocabulary;
    std::int64_t beginning = 0, end = 0;
    try {
        vocabulary.emplace(readVocabulary());
        for (const DeepSeekV41ChatControl control : allDeepSeekV41ChatControls) {
            const std::int64_t id = vocabulary->structuralTokenID(tokenString(control));
            if (control == DeepSeekV41ChatControl::beginningOfSentence) beginning = id;
            if (control == DeepSeekV41ChatControl::endOfSentence) end = id;
        }
    } catch (const std::exception& error) {
        throw ChatModelFileError(tokenizerFile + ": " + error.what());
    }
    if (vocabulary->vocabularySize() != configuration->vocabularySize) {
        throw ChatModelFileError("the V4.1 tokenizer and model config declare different vocabulary sizes");
    }
    if (beginning != configuration->bosTokenID || end != configuration->eosTokenID) {
        throw ChatModelFileError("the V4.1 tokenizer controls do not match config bos/eos token ids");
    }
    return V41ChatModel{std::move(*configuration), std::move(*vocabulary), end};
}

}  // namespace

V41ChatModel readV41ChatModel(const std::string& directory, const std::string& tokenizerPath) {
    requireUtf8ModelPath(directory);
    return checkedV41ChatModel([&] { return DeepSeekV41Config::fromDirectory(directory); }, directory,
                               [&] { return DeepSeekV4Vocabulary::fromFile(tokenizerPath); }, tokenizerPath);
}

V41ChatModel readV41ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath) {
    requireUtf8ModelPath(documents.root());
    return checkedV41ChatModel(
        [&] {
            return DeepSeekV41Config::fromData(
                documents.read("inference-config.json", DeepSeekV41Admission::inferenceConfigurationByteLimit),
                documents.read("config.json", DeepSeekV41Admission::configurationByteLimit));
        },
        documents.root(),
        [&] {
            if (tokenizerPath) return DeepSeekV4Vocabulary::fromFile(*tokenizerPath);
            return DeepSeekV4Vocabulary(documents.read("tokenizer.json", DeepSeekV41Admission::tokenizerByteLimit));
        },
        tokenizerPath.value_or(documents.root() + "/tokenizer.json"));
}

}  // namespace corvane
