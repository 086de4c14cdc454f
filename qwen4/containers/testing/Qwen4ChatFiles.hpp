// Test and tool support: the files a chat-ready tiny Qwen4 tree carries beside its weights: a seeded
// stand-in for the tokenizer's rank file ("tiktoken.model"), a licence ("LICENSE"), and the
// hexadecimal source revision that an artifact index identity requires.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::qwen4testing {

inline constexpr const char* chatRankFileName = "tiktoken.model";
inline constexpr const char* chatLicenceFileName = "LICENSE";

// 40 lower-case hexadecimal characters that follow from the seed.
std::string seededRevision(std::uint64_t seed);

// Writes the rank file and the licence into `folder` (atomically) and returns the rank file's
// {"bytes", "sha256"} entry.
nlohmann::json writeChatTokenizerFiles(const std::string& folder, std::uint64_t seed);

}  // namespace corvane::qwen4testing
