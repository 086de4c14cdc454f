#include "deepseek-v41/chat/V41ChatModel.hpp"

#include <functional>
#include <optional>

#include "chat/ChatModelPath.hpp"
#include "chat/DeepSeekChatModelCheck.hpp"
#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {

V41ChatModel readV41ChatModel(const std::string& directory, const std::string& tokenizerPath) {
    requireUtf8ModelPath(directory);
    return checkedDeepSeekChatModel<V41ChatModel>(
        "V4.1", allDeepSeekV41ChatControls, [&] { return DeepSeekV41Config::fromDirectory(directory); }, directory,
        [&] { return DeepSeekV4Vocabulary::fromFile(tokenizerPath); }, tokenizerPath);
}

V41ChatModel readV41ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath) {
    requireUtf8ModelPath(documents.root());
    return checkedDeepSeekChatModel<V41ChatModel>(
        "V4.1", allDeepSeekV41ChatControls,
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
