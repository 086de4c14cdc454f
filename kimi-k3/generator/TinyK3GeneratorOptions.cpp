/*
 * Turns a preset and a seed into generator options, and checks options before use. A preset is a
 * fixed row of network sizes; the seed trains the vocabulary and draws the probe prompt, and the
 * trained vocabulary then sets vocab_size. Options may be edited in between, so the check tests
 * the final values and does not rely on the preset. It throws at the first broken rule. The number
 * of experts per tile is derived from the same sizes.
 */
#include "kimi-k3/generator/TinyK3GeneratorOptions.hpp"

#include <numeric>

#include "kimi-k3/generator/TinyK3GeneratorError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

namespace corvane::k3generator {

namespace {

// Elements of one tile whose packed (4-bit) and scale (one byte per 32) regions fill whole pages.
constexpr std::int64_t tileElementQuantum =
    QuantizedTileContainer::tileAlignment * QuantizedTileContainer::mxfp4GroupSize;

// Field order matters: shapeOf fills rows by position, and many neighbouring fields share a type,
// so two swapped numbers would still compile.
struct PresetShape {
    std::int64_t hidden, layers, firstDense, blockSize, denseInner;
    std::set<std::int64_t> kda, full;
    std::int64_t kdaHeads, kdaHeadDim, gateRank;
    std::int64_t qRank, kvRank, mlaHeads, nope, rope, value;
    std::int64_t experts, perToken, latent, inner;
    std::size_t trainingBytes, merges;
    std::int64_t promptLength;
};

PresetShape shapeOf(TinyK3Preset preset) {
    switch (preset) {
        case TinyK3Preset::unit:
            // Four layers: KDA, MLA, KDA, MLA; a dense first layer; blocks of two.
            return {64, 4, 1, 2, 128, {1, 3}, {2, 4}, 2, 32, 16, 32, 32, 2, 16, 8, 16, 16, 2, 256, 128, 20000, 64, 6};
        case TinyK3Preset::chat:
            // About 200 MB, nearly all of it 32 routed experts per layer (few, so that routing margins
            // are wide), and a vocabulary of a few thousand ids.
            return {256,  8,   1,      4,    512, {1, 2, 3, 5, 6, 7}, {4, 8}, 4, 64, 64, 128, 128, 4, 32, 16, 32, 32, 2,
                    1024, 512, 200000, 2000, 8};
        case TinyK3Preset::bench:
            // Over 4 GiB of routed experts, 816 KiB each, twenty read per token and layer (about 200
            // MB a token, over ten times the dense weights read with them, and many times a queue
            // depth of reads in flight); a small vocabulary.
            return {128,        12,  0,     4,  256, {1, 2, 3, 5, 6, 7, 9, 10, 11},
                    {4, 8, 12}, 2,   64,    32, 64,  64,
                    2,          32,  16,    32, 448, 20,
                    1024,       512, 20000, 64, 4};
        case TinyK3Preset::probe:
            // The unit network over a vocabulary of 8,000 merges (8,512 ids), so that the flagship
            // prompt's ids, the highest 8448, name rows of the embedding.
            return {64, 4,  1, 2,  128, {1, 3}, {2, 4}, 2,   32,      16,   32, 32,
                    2,  16, 8, 16, 16,  2,      256,    128, 1200000, 8000, 6};
    }
    return shapeOf(TinyK3Preset::unit);
}

[[noreturn]] void refuseGeneratorOptions(const std::string& rule) { throw TinyK3GeneratorError::invalidOptions(rule); }

void requirePositive(std::int64_t value, const char* name) {
    if (value < 1) refuseGeneratorOptions(std::string(name) + " must be positive, got " + std::to_string(value));
}

// The sign test comes first because 0 is a multiple of 32 and would pass the remainder test. 64
// passes, 48 is refused.
void requireGroups(std::int64_t value, const char* name) {
    requirePositive(value, name);
    if (value % QuantizedTileContainer::mxfp4GroupSize != 0) {
        refuseGeneratorOptions(std::string(name) + " " + std::to_string(value) + " must be a multiple of 32 for MXFP4");
    }
}

}  // namespace

std::string_view text(TinyK3Preset preset) {
    switch (preset) {
        case TinyK3Preset::unit:
            return "unit";
        case TinyK3Preset::chat:
            return "chat";
        case TinyK3Preset::bench:
            return "bench";
        case TinyK3Preset::probe:
            return "probe";
    }
    return "unit";
}

// Compares with text(), so the match is exact and case-sensitive, and an unknown name gives
// nullopt. A new preset must join this list as well as the switches in text and shapeOf.
std::optional<TinyK3Preset> tinyK3PresetFromText(std::string_view value) {
    for (const TinyK3Preset preset :
         {TinyK3Preset::unit, TinyK3Preset::chat, TinyK3Preset::bench, TinyK3Preset::probe}) {
        if (text(preset) == value) return preset;
    }
    return std::nullopt;
}

// Leaves aLogPerHeadDim and probeDecodeSteps at their defaults. Whoever changes the number of
// baseTokens afterwards must change vocabSize with it, or the check refuses the options.
TinyK3GeneratorOptions tinyK3PresetOptions(TinyK3Preset preset, std::uint64_t seed) {
    const PresetShape s = shapeOf(preset);
    TinyK3GeneratorOptions options;
    options.preset = preset;
    options.seed = seed;
    options.kdaGateRank = s.gateRank;
    options.baseTokens = tokenizertesting::trainOnMixedText(seed, s.trainingBytes, s.merges).tokens;

    TinyK3Config& c = options.config;
    c.hiddenSize = s.hidden;
    c.numHiddenLayers = s.layers;
    // Uses the trained size, so training must come first. If the unit preset learns all its 64
    // merges, 256 bytes + 64 merges + 256 control slots give 576 ids.
    c.vocabSize = static_cast<std::int64_t>(options.baseTokens.size()) + TikTokenVocabulary::specialTokenCount;
    c.rmsNormEps = 1e-5f;
    c.intermediateSize = s.denseInner;
    c.firstKDenseReplace = s.firstDense;
    c.situBeta = 2.0f;
    c.attnResBlockSize = s.blockSize;
    // These sets number layers from 1, unlike the index from 0 that the tensor plan passes to
    // isKDALayer: the unit preset's {1, 3} and {2, 4} cover its four layers.
    c.kdaLayers = s.kda;
    c.fullAttentionLayers = s.full;
    c.kdaNumHeads = s.kdaHeads;
    c.kdaHeadDim = s.kdaHeadDim;
    c.kdaShortConvKernelSize = 4;
    c.kdaUseFullRankGate = true;
    c.qLoraRank = s.qRank;
    c.kvLoraRank = s.kvRank;
    c.numAttentionHeads = s.mlaHeads;
    c.qkNopeHeadDim = s.nope;
    c.qkRopeHeadDim = s.rope;
    c.vHeadDim = s.value;
    c.mlaUseNope = true;
    c.mlaUseOutputGate = true;
    c.numExperts = s.experts;
    c.numExpertsPerToken = s.perToken;
    c.numSharedExperts = 1;
    c.routedExpertHiddenSize = s.latent;
    c.moeIntermediateSize = s.inner;
    c.moeRenormalize = true;
    c.routedScalingFactor = 2.5f;
    c.latentMoEUseNorm = true;
    c.maximumPositionCount = 4096;

    SplitMix64 random(SplitMix64::mix(seed ^ 0x70726F6D70747321ull));  // "prompts!"
    // The remainder is taken by the ranked tokens and not by vocabSize, so a drawn prompt holds no
    // control slot.
    const auto base = static_cast<std::uint64_t>(options.baseTokens.size());
    for (std::int64_t i = 0; i < s.promptLength; ++i) {
        options.probePrompt.push_back(static_cast<std::int64_t>(random.next() % base));
    }
    if (preset == TinyK3Preset::probe) {
        for (const std::int64_t id : tinyK3FlagshipPromptIDs) {
            // The highest id, 8448, needs at least 8449 ids: 256 bytes, 256 control slots and 7937
            // merges. Training that ends earlier is refused here, before a prompt can name a
            // missing embedding row.
            if (id >= c.vocabSize) {
                refuseGeneratorOptions("the probe preset's training gave " + std::to_string(c.vocabSize) +
                                       " ids, too few for the flagship prompt's id " + std::to_string(id));
            }
        }
    }
    return options;
}

std::int64_t tinyK3ExpertsPerTile(const TinyK3Config& config) {
    const auto elements = checkedMultiply(config.moeIntermediateSize, config.routedExpertHiddenSize);
    if (!elements || *elements < 1)
        refuseGeneratorOptions("the routed experts' I x L must be positive and fit 64 bits");
    return tileElementQuantum / std::gcd(*elements, tileElementQuantum);
}

void checkTinyK3GeneratorOptions(const TinyK3GeneratorOptions& options) {
    const TinyK3Config& c = options.config;
    requirePositive(c.numHiddenLayers, "num_hidden_layers");
    // Widths that become the last axis of an MXFP4 matrix must be whole groups. intermediate_size
    // below shapes only float tensors, so a positive value is enough.
    requireGroups(c.hiddenSize, "hidden_size");
    requirePositive(c.intermediateSize, "intermediate_size");
    requirePositive(c.kdaNumHeads, "num_heads");
    requirePositive(c.kdaHeadDim, "head_dim");
    requirePositive(c.kdaShortConvKernelSize, "short_conv_kernel_size");
    requirePositive(options.kdaGateRank, "the KDA gate rank");
    requirePositive(c.qLoraRank, "q_lora_rank");
    requirePositive(c.kvLoraRank, "kv_lora_rank");
    requirePositive(c.numAttentionHeads, "num_attention_heads");
    requirePositive(c.qkNopeHeadDim, "qk_nope_head_dim");
    requirePositive(c.qkRopeHeadDim, "qk_rope_head_dim");
    requirePositive(c.vHeadDim, "v_head_dim");
    requirePositive(c.numExperts, "num_experts");
    requirePositive(c.numExpertsPerToken, "num_experts_per_token");
    requirePositive(c.numSharedExperts, "num_shared_experts");
    requireGroups(c.routedExpertHiddenSize, "routed_expert_hidden_size");
    requireGroups(c.moeIntermediateSize, "moe_intermediate_size");
    if (c.numExpertsPerToken > c.numExperts) {
        refuseGeneratorOptions("num_experts_per_token " + std::to_string(c.numExpertsPerToken) +
                               " exceeds num_experts " + std::to_string(c.numExperts));
    }
    // The tensor plan writes one entry per head into a row of head_dim entries, so fewer entries
    // than heads would be overrun.
    if (options.aLogPerHeadDim && c.kdaHeadDim < c.kdaNumHeads) {
        refuseGeneratorOptions("an A_log of head_dim entries needs head_dim >= num_heads");
    }
    const auto base = static_cast<std::int64_t>(options.baseTokens.size());
    if (base < 256 || c.vocabSize != base + TikTokenVocabulary::specialTokenCount) {
        refuseGeneratorOptions("vocab_size " + std::to_string(c.vocabSize) + " must be the " + std::to_string(base) +
                               " ranked tokens plus 256, with at least the 256 single bytes ranked");
    }
    if (options.probePrompt.empty()) refuseGeneratorOptions("the probe prompt is empty");
    for (const std::int64_t id : options.probePrompt) {
        // Control slots are accepted here, although the presets' own prompts draw none.
        if (id < 0 || id >= c.vocabSize)
            refuseGeneratorOptions("probe id " + std::to_string(id) + " is outside the vocabulary");
    }
    if (options.probeDecodeSteps < 0) refuseGeneratorOptions("the probe's decode steps must not be negative");
    if (tinyK3ExpertsPerTile(c) > 4096)
        refuseGeneratorOptions("the routed experts are too small to fill 16 KiB tile regions");
}

}  // namespace corvane::k3generator
