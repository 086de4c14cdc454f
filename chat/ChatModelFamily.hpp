// Which model family the terminal chat runs a model folder with, read from the "model_type" of
// the folder's "config.json", and the tokenizer file that family needs: K3 ("kimi_k3") and Qwen4
// ("qwen4_moe") read "tiktoken.model", DeepSeek V4 ("deepseek_v4") and V4.1 ("deepseek_v41", the
// configuration a V4.1 artifact's index.json names) read "tokenizer.json". The pick reads nothing
// else, so a family is chosen before any family's own files are opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class ChatModelFamily { kimiK3, deepSeekV4, qwen4, deepSeekV41 };

// "kimi_k3", "deepseek_v4", "qwen4_moe" or "deepseek_v41", as "model_type" names them.
std::string_view modelType(ChatModelFamily family) noexcept;
// "K3", "DeepSeek V4", "Qwen4" or "DeepSeek V4.1", for messages.
std::string_view displayName(ChatModelFamily family) noexcept;
// The family a "model_type" names; nothing for any other text.
std::optional<ChatModelFamily> chatModelFamilyFromModelType(std::string_view modelType) noexcept;
// The tokenizer's file name inside the model folder.
std::string_view defaultTokenizerFileName(ChatModelFamily family) noexcept;

struct ChatModelPick {
    ChatModelFamily family = ChatModelFamily::kimiK3;
    std::string tokenizerPath;
};

// The family of the folder `directory` and its tokenizer: `tokenizerPath` when given, else the
// family's file in the folder. Throws ChatModelFileError:
//   "<directory>/config.json: <why it cannot be read or parsed>",
//   "<directory>/config.json names no model family (no \"model_type\")",
//   "<directory>/config.json: the model family \"<type>\" is not one this chat runs (kimi_k3, deepseek_v4, qwen4_moe, deepseek_v41)",
//   "the <family> tokenizer <path> is missing: <why>".
ChatModelPick pickChatModelFamily(const std::string& directory, const std::string& tokenizerPath = {});

}  // namespace corvane
