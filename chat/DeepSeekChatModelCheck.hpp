// What the terminal chat reads of a DeepSeek model folder before any weight, checked the same way
// for every DeepSeek family: its configuration and its tokenizer, each made by its reader (whose
// error is named by its place), which must agree: vocabulary size, every chat control declared,
// beginning and end of sentence at the configuration's bos and eos.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "chat/ChatModelPath.hpp"
#include "chat/FolderDocuments.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {

// What the terminal chat holds of a DeepSeek model folder: its configuration, its vocabulary and
// the end-of-sentence id a reply ends at.
template <typename Configuration>
struct DeepSeekChatModel {
    Configuration configuration;
    DeepSeekV4Vocabulary vocabulary;
    std::int64_t endOfSentenceID = 0;
};

// `Model` holds `configuration`, `vocabulary` and `endOfSentenceID` (a DeepSeekChatModel); `controls` lists the family's
// chat controls. Throws ChatModelFileError "<configuration place>: <why>", "<tokenizer file>: <why>"
// (also for a missing control), or "the <family> tokenizer and model config declare different
// vocabulary sizes" / "the <family> tokenizer controls do not match config bos/eos token ids".
template <typename Model, typename Controls>
Model checkedDeepSeekChatModel(const std::string& family, const Controls& controls,
                               const std::function<decltype(Model::configuration)()>& readConfiguration,
                               const std::string& configurationPlace,
                               const std::function<DeepSeekV4Vocabulary()>& readVocabulary,
                               const std::string& tokenizerFile) {
    std::optional<decltype(Model::configuration)> configuration;
    try {
        configuration.emplace(readConfiguration());
    } catch (const std::exception& error) {
        throw ChatModelFileError(configurationPlace + ": " + error.what());
    }
    std::optional<DeepSeekV4Vocabulary> vocabulary;
    std::int64_t beginning = 0, end = 0;
    try {
        vocabulary.emplace(readVocabulary());
        using Control = typename Controls::value_type;
        for (const Control control : controls) {
            const std::int64_t id = vocabulary->structuralTokenID(tokenString(control));
            if (control == Control::beginningOfSentence) beginning = id;
            if (control == Control::endOfSentence) end = id;
        }
    } catch (const std::exception& error) {
        throw ChatModelFileError(tokenizerFile + ": " + error.what());
    }
    if (vocabulary->vocabularySize() != configuration->vocabularySize) {
        throw ChatModelFileError("the " + family + " tokenizer and model config declare different vocabulary sizes");
    }
    if (beginning != configuration->bosTokenID || end != configuration->eosTokenID) {
        throw ChatModelFileError("the " + family + " tokenizer controls do not match config bos/eos token ids");
    }
    return Model{std::move(*configuration), std::move(*vocabulary), end};
}

// The same of an artifact folder's documents, read before it is verified: the configuration
// `readConfiguration` makes of them (its errors named by `configurationPlace`) and the folder's
// "tokenizer.json" up to `tokenizerByteLimit`, or the tokenizer at `tokenizerPath` outside it when
// one is given. Throws ChatModelFileError as above, and for a folder path that is not UTF-8.
template <typename Model, typename Controls>
Model readDeepSeekChatModel(const std::string& family, const Controls& controls, FolderDocuments& documents,
                            const std::function<decltype(Model::configuration)()>& readConfiguration,
                            const std::string& configurationPlace, const std::optional<std::string>& tokenizerPath,
                            std::uint64_t tokenizerByteLimit) {
    requireUtf8ModelPath(documents.root());
    return checkedDeepSeekChatModel<Model>(
        family, controls, readConfiguration, configurationPlace,
        [&] {
            if (tokenizerPath) return DeepSeekV4Vocabulary::fromFile(*tokenizerPath);
            return DeepSeekV4Vocabulary(documents.read("tokenizer.json", tokenizerByteLimit));
        },
        tokenizerPath.value_or(documents.root() + "/tokenizer.json"));
}

}  // namespace corvane
