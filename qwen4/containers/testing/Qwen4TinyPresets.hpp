// Test and tool support: the named presets of the tiny Qwen4 container writer ("unit", "chat",
// "bench", "decode-bench"), the sizes each gives the container, the bytes each writes, and the
// free-space check that runs before a large preset is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"

namespace corvane::qwen4testing {

enum class TinyPreset {
    unit,   // the smallest trees the unit tests read
    chat,   // the tokenizer's whole vocabulary, so its stop ids exist, with a rank file and licence
    bench,  // 64 experts, 8 per token: the routed-expert geometry the benchmark programs read
    // The decode benchmark's container: 504 experts (a tile header holds at most 508 digests) of
    // intermediate width 4608 (1.41 MiB tiles), 8 per token, over 4 GiB in all, beside the small
    // vocabulary and dense part, with a rank file and licence so that a runner admits it.
    decodeBench,
};

inline constexpr std::int64_t chatVocabulary = 248320;
inline constexpr std::int64_t decodeBenchExperts = 504;
inline constexpr std::int64_t decodeBenchExpertIntermediate = 4608;

std::optional<TinyPreset> tinyPresetNamed(std::string_view name);
std::string_view tinyPresetName(TinyPreset preset);

// The options with the preset's sizes (and, for chat, its files) laid over them.
TinyContainerOptions containerPreset(TinyPreset preset, TinyContainerOptions options);

// An upper bound of the bytes the container takes.
std::uint64_t containerBytesBound(const TinyContainerOptions& options);

// Throws std::runtime_error naming the folder, its free bytes and `needed` when the volume that
// holds `folder` (created when missing) has less than `needed` bytes free, or cannot be queried.
void requireFreeSpace(const std::string& folder, std::uint64_t needed);

}  // namespace corvane::qwen4testing
