/*
 * Hands the shared DeepSeek folder reader the V4 configuration parser, the V4 controls and the
 * runner's byte limits.
 */
#include "deepseek-v4/chat/V4ChatModel.hpp"

#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

V4ChatModel readV4ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath) {
    return readDeepSeekChatModel<V4ChatModel>(
        "V4", allDeepSeekV4ChatControls, documents,
        [&] {
            // Reading and parsing both happen inside the callback, so the shared reader meets the
            // failures of either.
            return DeepSeekV4Config::fromData(
                documents.read("config.json", DeepSeekV4ArtifactWorkload::configurationByteLimit));
        },
        documents.root() + "/config.json", tokenizerPath, DeepSeekV4ArtifactWorkload::tokenizerByteLimit);
}

}  // namespace corvane
