// What the seeded tiny K3 checkpoint generator makes: a preset (unit for tests, chat for the terminal
// chat, bench for the benchmark programs, probe for the pre-flight probe: the unit network over a
// vocabulary that holds the flagship prompt's ids), the seed, the configuration (every variant of the network
// is a configuration field, except the A_log length) and the vocabulary. A preset's options can be
// changed before generation to make a variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model-config/k3/TinyK3Config.hpp"

namespace corvane::k3generator {

enum class TinyK3Preset { unit, chat, bench, probe };

// The flagship prompt the K3 scenarios read and decode: the probe preset's vocabulary holds them.
inline constexpr std::int64_t tinyK3FlagshipPromptIDs[] = {8448, 1997, 1924};

// "unit", "chat", "bench" or "probe".
std::string_view text(TinyK3Preset preset);
std::optional<TinyK3Preset> tinyK3PresetFromText(std::string_view text);

struct TinyK3GeneratorOptions {
    TinyK3Preset preset = TinyK3Preset::unit;
    std::uint64_t seed = 1;
    // config.vocabSize is baseTokens.size() + 256 (the rank file's control slots).
    TinyK3Config config;
    // The mergeable tokens of "tiktoken.model", by rank: a seeded byte-level BPE vocabulary.
    std::vector<std::string> baseTokens;
    // A_log stored with kdaHeadDim entries, zero past the heads, instead of one per head.
    bool aLogPerHeadDim = false;
    // Rows of the KDA gate's first projection (f_a_proj).
    std::int64_t kdaGateRank = 16;
    // The prompt the reference probe runs, and how many greedy ids it decodes after it.
    std::vector<std::int64_t> probePrompt;
    std::int64_t probeDecodeSteps = 8;
};

// The options of a preset for a seed: its configuration, a vocabulary trained on seeded text and a
// seeded probe prompt.
TinyK3GeneratorOptions tinyK3PresetOptions(TinyK3Preset preset, std::uint64_t seed);

// Experts per tile of the routed-expert containers: the fewest that make a tile's packed and scale
// regions whole 16 KiB pages for both the [I, L] and [L, I] projections.
std::int64_t tinyK3ExpertsPerTile(const TinyK3Config& config);

// Checks the options' geometry (MXFP4 widths, vocabulary size, probe ids); throws
// TinyK3GeneratorError naming the first rule that fails.
void checkTinyK3GeneratorOptions(const TinyK3GeneratorOptions& options);

}  // namespace corvane::k3generator
