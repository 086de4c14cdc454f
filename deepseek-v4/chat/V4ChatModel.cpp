#include "deepseek-v4/chat/V4ChatModel.hpp"

#include <functional>
#include <optional>

#include "chat/ChatModelPath.hpp"
#include "chat/DeepSeekChatModelCheck.hpp"
#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

V4ChatModel readV4ChatModel(const std::string& directory, const std::string& tokenizerPath) {
    requireUtf8ModelPath(directory);
    const std::string configurationFile = directory + "/config.json";
    return checkedDeepSeekChatModel<V4ChatModel>(
        "V4", allDeepSeekV4ChatControls, [&] { return DeepSeekV4Config::fromFile(configurationFile); },
        configurationFile, [&] { return DeepSeekV4Vocabulary::fromFile(tokenizerPath); }, tokenizerPath);
}

V4ChatModel readV4ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath) {
    requireUtf8ModelPath(documents.root());
    const std::string configurationFile = documents.root() + "/config.json";
    const std::string tokenizerFile = tokenizerPath.value_or(documents.root() + "/tokenizer.json");
    return checkedDeepSeekChatModel<V4ChatModel>(
        "V4", allDeepSeekV4ChatControls,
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
