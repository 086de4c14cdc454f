// What the seeded tiny DeepSeek V4 checkpoint generator makes: a preset (unit for tests, chat for
// the terminal chat, bench for the benchmark programs), the seed, the model's dimensions, the
// vocabulary and the probe prompt. A preset's options can be changed before generation to make a
// variant; the check names the first rule a changed option breaks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

namespace corvane::v4generator {

enum class V4TinyPreset { unit, chat, bench };

// "unit", "chat" or "bench".
std::string_view text(V4TinyPreset preset);
std::optional<V4TinyPreset> v4TinyPresetFromText(std::string_view text);

// The dimensions written to "config.json"; the recipe (activation, routing, quantization, rope
// scaling type) is fixed.
struct V4TinyDimensions {
    std::int64_t hiddenSize = 0;
    std::int64_t layers = 0;
    std::int64_t hashLayers = 0;
    std::int64_t attentionHeads = 0;
    std::int64_t headDimension = 0;
    std::int64_t ropeHeadDimension = 0;
    std::int64_t queryRank = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputRank = 0;
    std::int64_t slidingWindow = 0;
    std::vector<std::int64_t> compressionRatios;
    std::int64_t indexHeads = 0;
    std::int64_t indexHeadDimension = 0;
    std::int64_t indexTopK = 0;
    std::int64_t routedExperts = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t expertInner = 0;  // moe_intermediate_size, also the shared expert's width
    std::int64_t hyperConnections = 0;
    std::int64_t maximumPositions = 0;
};

struct V4TinyGeneratorOptions {
    V4TinyPreset preset = V4TinyPreset::unit;
    std::uint64_t seed = 1;
    V4TinyDimensions dimensions;
    // The seeded byte-level BPE vocabulary; the V4 chat controls follow it (beginning of sentence
    // is the bos id, end of sentence the eos id), and together they are the vocabulary size.
    tokenizertesting::ByteLevelBpe bpe;
    // The prompt the reference probe runs, and how many greedy ids it decodes after it.
    std::vector<std::int64_t> probePrompt;
    std::int64_t probeDecodeSteps = 8;

    std::int64_t vocabularySize() const;
    std::int64_t bosTokenID() const { return static_cast<std::int64_t>(bpe.tokens.size()); }
    std::int64_t eosTokenID() const { return bosTokenID() + 1; }
};

// The seed each preset is generated with unless another is asked for: its probe keeps every router
// and index margin of the float64 reference above 1e-3 and each greedy id's top-1/top-2 gap above
// 2e-2 of the largest logit. Unit and chat are checked; bench keeps the logit gaps, but with 64 of
// 384 experts chosen per token its 64th and 65th router scores lie close, and its seed's smallest
// router margin is about 2e-5.
std::uint64_t v4TinyPresetSeed(V4TinyPreset preset);

// The options of a preset for a seed.
V4TinyGeneratorOptions v4TinyPresetOptions(V4TinyPreset preset, std::uint64_t seed);

// Checks the options; throws V4GeneratorError naming the first rule that fails.
void checkV4TinyGeneratorOptions(const V4TinyGeneratorOptions& options);

}  // namespace corvane::v4generator
