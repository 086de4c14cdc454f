// What the terminal chat reads of a DeepSeek V4.1 artifact before any weight: its configuration
// documents and its tokenizer, which must agree (vocabulary size, every chat control declared,
// beginning and end of sentence at the configuration's bos and eos). The run itself is the V4.1
// decode runner's, which checks the same files again through its authority.
#pragma once

#include <optional>
#include <string>

#include "chat/DeepSeekChatModelCheck.hpp"
#include "chat/FolderDocuments.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {

using V41ChatModel = DeepSeekChatModel<DeepSeekV41Config>;

// Reads an artifact folder's documents before it is verified (each up to the runner's limit): its
// "inference-config.json" and "config.json", and its "tokenizer.json", or the tokenizer at
// `tokenizerPath` outside it when one is given. Throws ChatModelFileError "<folder>: <why>" when the
// configuration cannot be read, "<tokenizer>: <why>" when the tokenizer cannot be read or lacks a
// chat control, or "the V4.1 tokenizer and model config declare different vocabulary sizes" /
// "the V4.1 tokenizer controls do not match config bos/eos token ids".
V41ChatModel readV41ChatModel(FolderDocuments& documents, const std::optional<std::string>& tokenizerPath);

}  // namespace corvane
