// Test support: a seeded stand-in for the Qwen4 rank file. It holds exactly the 248,044 ranks the
// Qwen4 tokenizer requires: the 256 single bytes, a few thousand merges learned from seeded mixed
// text cut by the Qwen4 split, and distinct padding strings led by the byte 0xF8, which UTF-8 never
// contains, so padding is never formed from text. The same seed always gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::tokenizertesting {

struct Qwen4Ranks {
    std::vector<std::string> tokens;  // by rank
    std::size_t learnedCount = 0;     // ranks 0 ..< learnedCount are bytes and learned merges
};

Qwen4Ranks seededQwen4Ranks(std::uint64_t seed, std::size_t trainingBytes = 200'000, std::size_t mergeCount = 2000);

}  // namespace corvane::tokenizertesting
