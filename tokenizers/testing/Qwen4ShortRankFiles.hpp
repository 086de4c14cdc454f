// Test support: Qwen4 tokenizers read from rank files shorter than a real one. A real file holds
// 248,044 ranks, so every load past the count check reads that many lines; a file of a few hundred
// ranks goes through the same checks, merge table and encoding at a small fraction of the cost,
// which is what lets a fuzz target reach the checks after the count a thousand times a second.
#pragma once

#include <cstdint>
#include <string_view>

#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

namespace corvane::tokenizertesting {

struct Qwen4ShortRankFiles {
    // The tokenizer of a file of ranks 0 ..< rankCount (256 to 248,044); throws as the tokenizer's
    // constructor does.
    static Qwen4Tokenizer read(std::string_view data, std::int64_t rankCount) { return {data, rankCount}; }
};

}  // namespace corvane::tokenizertesting
