// What the terminal chat reads of a DeepSeek V4 model folder before any weight: its configuration
// and its tokenizer, which must agree (vocabulary size, every chat control declared, beginning and
// end of sentence at the configuration's bos and eos). The run itself is the V4 decode runner's.
#pragma once

#include <optional>
#include <string>

#include "chat/DeepSeekChatModelCheck.hpp"
#include "chat/FolderDocuments.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {

using V4ChatModel = DeepSeekChatModel<DeepSeekV4Config>;

// Reads an artifact folder's documents before it is verified: its "config.json" and its
// "tokenizer.json", or the tokenizer at `tokenizerPath` outside it when one is given, each up to the
// runner's limit. Throws ChatModelFileError "<file>: <why>" when either cannot be read,
// "<tokenizer>: <the control's refusal>" for a missing chat control, or "the V4 tokenizer and model
// config declare different vocabulary sizes" / "the V4 tokenizer controls do not match config
// bos/eos token ids".
V4ChatModel readV4ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath);

}  // namespace corvane
