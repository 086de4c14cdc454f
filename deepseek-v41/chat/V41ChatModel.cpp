/*
 * Supplies the shared DeepSeek model reader with what is particular to V4.1: its label, its chat
 * controls, its byte limits and a callback that builds the configuration.
 */
#include "deepseek-v41/chat/V41ChatModel.hpp"

#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

V41ChatModel readV41ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath) {
    return readDeepSeekChatModel<V41ChatModel>(
        "V4.1", allDeepSeekV41ChatControls, documents,
        [&] {
            // The two reads may run in either order, so neither may depend on the other.
            return DeepSeekV41Config::fromData(
                documents.read("inference-config.json", DeepSeekV41Admission::inferenceConfigurationByteLimit),
                documents.read("config.json", DeepSeekV41Admission::configurationByteLimit));
        },
        documents.root(), tokenizerPath, DeepSeekV41Admission::tokenizerByteLimit);
}

}  // namespace corvane
