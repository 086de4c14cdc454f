// The tiny writers' presets and their byte bounds.
#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"

#include <sys/statvfs.h>

#include <filesystem>
#include <stdexcept>

#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

namespace corvane::qwen4testing {
namespace {

// Bytes of an affine matrix at `bits` in groups of `groupSize`, with bfloat16 scales and biases.
std::uint64_t affineBytes(std::int64_t rows, std::int64_t cols, std::int64_t bits, std::int64_t groupSize) {
    // Widened to unsigned 64-bit before multiplying, so the product below is computed in 64 bits;
    // negative sizes would wrap to huge values.
    const auto r = static_cast<std::uint64_t>(rows);
    const auto c = static_cast<std::uint64_t>(cols);
    // Packed codes plus 4 bytes per group and row, a 2-byte scale and a 2-byte bias. 512 x 512 at
    // 4 bits, group 32, gives 131072 + 512 x 16 x 4 = 163840 bytes.
    return r * c * static_cast<std::uint64_t>(bits) / 8 + r * (c / static_cast<std::uint64_t>(groupSize)) * 4;
}

// Headers, tables, norms and small dense weights.
constexpr std::uint64_t slackBytes = 32ull << 20;

}  // namespace

std::optional<TinyPreset> tinyPresetNamed(std::string_view name) {
    // Matching goes through tinyPresetName, so the spellings live in its switch alone. A new
    // enumerator must also join this list, or its name yields nullopt. The match is exact and
    // case-sensitive.
    for (const TinyPreset preset : {TinyPreset::unit, TinyPreset::chat, TinyPreset::bench, TinyPreset::decodeBench}) {
        if (tinyPresetName(preset) == name) return preset;
    }
    return std::nullopt;
}

std::string_view tinyPresetName(TinyPreset preset) {
    switch (preset) {
        case TinyPreset::unit:
            return "unit";
        case TinyPreset::chat:
            return "chat";
        case TinyPreset::bench:
            return "bench";
        case TinyPreset::decodeBench:
            return "decode-bench";
    }
    // Reached only by a value outside the enumerators.
    return "unit";
}

// Preset fields overwrite the caller's values and all others pass through; unit sets nothing but
// the name, so it does not restore default sizes.
TinyContainerOptions containerPreset(TinyPreset preset, TinyContainerOptions options) {
    options.preset = std::string(tinyPresetName(preset));
    if (preset == TinyPreset::chat) {
        options.vocabulary = chatVocabulary;
        // The order matters, as the first id also becomes the text model's end id.
        options.eosTokenIDs = {Qwen4Tokenizer::imEndID, Qwen4Tokenizer::endOfTextID};
        options.chatFiles = true;
    } else if (preset == TinyPreset::bench) {
        options.experts = 64;
        options.expertsPerToken = 8;
    } else if (preset == TinyPreset::decodeBench) {
        options.experts = decodeBenchExperts;
        options.expertsPerToken = 8;
        options.expertIntermediate = decodeBenchExpertIntermediate;
        options.chatFiles = true;
    }
    return options;
}

std::uint64_t containerBytesBound(const TinyContainerOptions& o) {
    // Three matrices per expert and layer. For decode-bench that is 2 x 3 x 504 x 1474560 =
    // 4459069440 bytes, about 4.15 GiB.
    const std::uint64_t experts = static_cast<std::uint64_t>(o.layers) * 3 * static_cast<std::uint64_t>(o.experts) *
                                  affineBytes(o.expertIntermediate, tinyHidden, o.bits, o.groupSize);
    // The embedding stream and the output head, each vocabulary x hidden.
    const std::uint64_t vocabulary = 2 * affineBytes(o.vocabulary, tinyHidden, o.bits, o.groupSize);
    const std::uint64_t ranks = o.chatFiles ? 8ull << 20 : 0;
    return experts + vocabulary + ranks + slackBytes;
}

void requireFreeSpace(const std::string& folder, std::uint64_t needed) {
    // statvfs needs an existing path, so the folder is created first and remains even when the
    // check then refuses.
    std::filesystem::create_directories(folder);
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        throw std::runtime_error("cannot read the free space of " + folder);
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize rather than
    // f_bsize.
    const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    if (available < needed) {
        throw std::runtime_error(folder + " has " + std::to_string(available) +
                                 " bytes free, but the tree needs about " + std::to_string(needed));
    }
}

}  // namespace corvane::qwen4testing
