/*
 * Expands a preset and a seed into full generator options, and checks options before a plan is
 * built on them. Each preset has a fixed shape; the seed decides the vocabulary and the probe
 * prompt here, and the weights later. The result is plain data that a caller may change, so
 * v4TinyPresetOptions does not check it. plannedV4Tensors runs the check on the final values, and
 * it stops at the first broken rule.
 */
#include "deepseek-v4/generator/V4GeneratorOptions.hpp"

#include "deepseek-v4/generator/V4GeneratorError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane::v4generator {

namespace {

// Rows and columns of one block-FP8 scale.
constexpr std::int64_t fp8Block = 128;
// Inputs sharing one MXFP4 scale.
constexpr std::int64_t mxfp4Group = 32;

// What a preset fixes apart from the seed: the model's dimensions, the size of the BPE training
// run, and the length of the probe.
struct PresetShape {
    V4TinyDimensions dimensions;
    std::size_t trainingBytes, merges;
    std::int64_t promptLength, decodeSteps;
};

// The inner values are positional and follow the member order of V4TinyDimensions: unit starts
// with hiddenSize 256, layers 4, hashLayers 2 and ends with hyperConnections 4, maximumPositions
// 512. Swapping two integer members there would still compile and silently exchange their values
// here.
PresetShape shapeOf(V4TinyPreset preset) {
    switch (preset) {
        case V4TinyPreset::unit:
            // One layer of each kind: hash-routed sliding window, hash-routed ratio 4, learned ratio 4,
            // learned ratio 128. The probe's 125 + 8 positions wrap the window, choose the top 2 among
            // 31 compressed rows and complete one 128-block on the last decode.
            return {{256, 4, 2, 2, 128, 64, 128, 2, 128, 4, {0, 4, 4, 128}, 2, 64, 2, 4, 2, 2048, 4, 512},
                    20000,
                    256,
                    125,
                    8};
        case V4TinyPreset::chat:
            // About 200 MB, nearly all of it 60 routed experts per layer, and a vocabulary of a few
            // thousand ids.
            return {{512, 4, 2, 4, 128, 64, 256, 2, 256, 128, {0, 4, 4, 128}, 4, 64, 64, 60, 2, 1024, 4, 4096},
                    200000,
                    2500,
                    32,
                    8};
        case V4TinyPreset::bench:
            // Over 4 GiB of routed experts, 512 KiB of codes per expert projection, 64 of 384 read per
            // token and layer: over ten times the dense weights and the output head read with them.
            return {{1024,
                     8,
                     2,
                     4,
                     128,
                     64,
                     256,
                     2,
                     256,
                     128,
                     {0, 4, 4, 128, 4, 128, 4, 128},
                     4,
                     64,
                     64,
                     384,
                     64,
                     1024,
                     4,
                     4096},
                    20000,
                    256,
                    16,
                    4};
    }
    // Reached only by a value outside the enumerators; it falls back to unit, as text() does.
    return shapeOf(V4TinyPreset::unit);
}

[[noreturn]] void refuse(const std::string& rule) { throw V4GeneratorError(rule); }

void requirePositive(std::int64_t value, const char* name) {
    if (value < 1) refuse(std::string(name) + " must be positive, got " + std::to_string(value));
}

void requireMultiple(std::int64_t value, std::int64_t of, const char* name, const char* why) {
    // Zero is a multiple of everything, so it has to be refused before the remainder is tested.
    // With a multiple of 32, 64 passes and 48 is refused.
    requirePositive(value, name);
    if (value % of != 0) {
        refuse(std::string(name) + " " + std::to_string(value) + " must be a multiple of " + std::to_string(of) + " " +
               why);
    }
}

}  // namespace

std::string_view text(V4TinyPreset preset) {
    switch (preset) {
        case V4TinyPreset::unit:
            return "unit";
        case V4TinyPreset::chat:
            return "chat";
        case V4TinyPreset::bench:
            return "bench";
    }
    return "unit";
}

// Compares against text(), so the two directions cannot disagree. The match is exact, and "Unit"
// gives nullopt. A new preset must also join this list to be found.
std::optional<V4TinyPreset> v4TinyPresetFromText(std::string_view value) {
    for (const V4TinyPreset preset : {V4TinyPreset::unit, V4TinyPreset::chat, V4TinyPreset::bench}) {
        if (text(preset) == value) return preset;
    }
    return std::nullopt;
}

// This count also sets the rows of the embedding, the output head and the token-to-expert tables,
// so adding tokens resizes those tensors.
std::int64_t V4TinyGeneratorOptions::vocabularySize() const {
    return static_cast<std::int64_t>(bpe.tokens.size() + allDeepSeekV4ChatControls.size());
}

std::uint64_t v4TinyPresetSeed(V4TinyPreset preset) { return preset == V4TinyPreset::chat ? 6 : 1; }

V4TinyGeneratorOptions v4TinyPresetOptions(V4TinyPreset preset, std::uint64_t seed) {
    const PresetShape shape = shapeOf(preset);
    V4TinyGeneratorOptions options;
    options.preset = preset;
    options.seed = seed;
    options.dimensions = shape.dimensions;
    options.bpe = tokenizertesting::trainOnMixedText(seed, shape.trainingBytes, shape.merges);
    options.probeDecodeSteps = shape.decodeSteps;
    // The seed already drives the BPE training; mixing in a constant gives the prompt a random
    // stream of its own.
    SplitMix64 random(SplitMix64::mix(seed ^ 0x70726F6D70747321ull));  // "prompts!"
    const auto base = static_cast<std::uint64_t>(options.bpe.tokens.size());
    for (std::int64_t i = 0; i < shape.promptLength; ++i) {
        // The modulus is the BPE token count, not vocabularySize(), so a preset's prompt never
        // contains a chat control.
        options.probePrompt.push_back(static_cast<std::int64_t>(random.next() % base));
    }
    return options;
}

// The order matters: later rules rely on earlier ones, for example the remainder by o_groups needs
// it to be positive first. The planner and the encoders divide, index and group by these values
// without testing them again.
void checkV4TinyGeneratorOptions(const V4TinyGeneratorOptions& options) {
    const V4TinyDimensions& d = options.dimensions;
    // Expert matrices take hidden_size or moe_intermediate_size inputs, and encodeMXFP4 works in
    // whole groups of 32 columns, with no handling for a remainder.
    requireMultiple(d.hiddenSize, mxfp4Group, "hidden_size", "(MXFP4 expert inputs)");
    requirePositive(d.layers, "num_hidden_layers");
    if (d.hashLayers < 0 || d.hashLayers > d.layers) {
        refuse("num_hash_layers " + std::to_string(d.hashLayers) + " is outside 0..." + std::to_string(d.layers));
    }
    // The planner looks up one ratio per layer by index, so the list has to cover them all.
    if (static_cast<std::int64_t>(d.compressionRatios.size()) != d.layers) {
        refuse("compress_ratios must have one entry per layer");
    }
    // The ratio selects a layer's attention tensors: 0 has no compressor, 128 has one, and 4 has
    // one plus an indexer.
    for (const std::int64_t ratio : d.compressionRatios) {
        if (ratio != 0 && ratio != 4 && ratio != 128)
            refuse("compress_ratios contains a value other than 0, 4, or 128");
    }
    requirePositive(d.attentionHeads, "num_attention_heads");
    requirePositive(d.headDimension, "head_dim");
    requireMultiple(d.ropeHeadDimension, 2, "qk_rope_head_dim", "(rotary pairs)");
    if (d.ropeHeadDimension >= d.headDimension) refuse("qk_rope_head_dim must be smaller than head_dim");
    requirePositive(d.queryRank, "q_lora_rank");
    requirePositive(d.outputGroups, "o_groups");
    // The planner divides the heads by the groups to size attn.wo_a; a remainder would drop heads
    // from its width.
    if (d.attentionHeads % d.outputGroups != 0) refuse("num_attention_heads is not divisible by o_groups");
    requirePositive(d.outputRank, "o_lora_rank");
    requirePositive(d.slidingWindow, "sliding_window");
    if (d.indexHeads != d.attentionHeads) refuse("index_n_heads must equal num_attention_heads");
    requirePositive(d.indexHeadDimension, "index_head_dim");
    requirePositive(d.indexTopK, "index_topk");
    requirePositive(d.routedExperts, "n_routed_experts");
    requirePositive(d.expertsPerToken, "num_experts_per_tok");
    // Each token's experts are drawn without repetition, so there must be at least as many experts
    // as draws.
    if (d.expertsPerToken > d.routedExperts) refuse("num_experts_per_tok exceeds n_routed_experts");
    requireMultiple(d.expertInner, mxfp4Group, "moe_intermediate_size", "(MXFP4 expert inputs)");
    requirePositive(d.hyperConnections, "hc_mult");
    requirePositive(d.maximumPositions, "max_position_embeddings");
    if (d.indexTopK > d.maximumPositions) refuse("index_topk exceeds max_position_embeddings");
    // Leaves headroom for rounding up to whole blocks: the largest value that passes is 2^56 - 1.
    // Products of complete shapes are checked later, by byteCount().
    for (const auto& [value, name] : {std::pair{d.hiddenSize, "hidden_size"}, std::pair{d.queryRank, "q_lora_rank"},
                                      std::pair{d.expertInner, "moe_intermediate_size"}}) {
        if (!checkedMultiply(value, fp8Block)) refuse(std::string(name) + " overflows Int");
    }
    if (options.bpe.tokens.size() < 256) refuse("the vocabulary must hold at least the 256 single bytes");
    if (options.probePrompt.empty()) refuse("the probe prompt is empty");
    // The limit here is the full vocabulary, so a changed prompt may contain chat controls, unlike
    // the preset ones.
    for (const std::int64_t id : options.probePrompt) {
        if (id < 0 || id >= options.vocabularySize()) {
            refuse("probe id " + std::to_string(id) + " is outside the vocabulary");
        }
    }
    // Tested before the sum below, where a negative count could hide a prompt that is too long.
    if (options.probeDecodeSteps < 0) refuse("the probe's decode steps must not be negative");
    const auto probeLength =
        checkedAdd(static_cast<std::int64_t>(options.probePrompt.size()), options.probeDecodeSteps);
    // Prompt and decoded ids share the position limit: unit uses 125 + 8 = 133 of its 512. A sum
    // that overflows is refused as well.
    if (!probeLength || *probeLength > d.maximumPositions) {
        refuse("the probe's prompt and decode steps exceed max_position_embeddings");
    }
}

}  // namespace corvane::v4generator
