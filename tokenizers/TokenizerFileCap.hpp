// The cap on a tokenizer's files ("tokenizer.json", "tiktoken.model", a Qwen vocabulary) read
// whole into memory: the largest real ones are around 10 MB, so 64 MiB leaves room and still
// refuses a device, a runaway file or a hostile one before it can exhaust memory.
#pragma once

#include "platform/files/WholeFile.hpp"

namespace corvane {

inline constexpr FileReadCap tokenizerFileCap{"tokenizer file", 64ull << 20};

}  // namespace corvane
