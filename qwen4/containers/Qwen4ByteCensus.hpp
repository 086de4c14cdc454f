// The byte inventory of one Qwen4 container, made from its manifest and configuration alone:
// bytes per weight kind, the largest streamed items, and what one token reads. The memory plan
// and the dial ladder work from it, and the read arena is sized from it; it is a plain value with a
// JSON form.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/json/StrictReader.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"

namespace corvane {

struct Qwen4ByteCensus {
    std::int64_t layers = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t routedExperts = 0;
    std::uint64_t layerDenseBytes = 0;
    std::uint64_t largestLayerDenseBytes = 0;
    std::uint64_t finalMixerBytes = 0;
    std::uint64_t headBytes = 0;
    std::uint64_t headTileBytes = 0;
    std::uint64_t embeddingRowBytes = 0;
    std::uint64_t ngramPageBytes = 4096;
    std::int64_t ngramHeads = 0;
    std::uint64_t routedExpertBytes = 0;
    std::uint64_t expertBytes = 0;
    std::uint64_t largestExpertTileBytes = 0;
    std::uint64_t mtpDenseBytes = 0;
    std::uint64_t mtpExpertBytes = 0;

    static constexpr std::uint64_t pageBytes = 4096;

    // Reads nothing from disk. Passes on the manifest lookups' errors; a negative tensor size, a
    // sum beyond 64 bits, an embedding weight without rows or a negative n-gram head count is a
    // Qwen4Error artifact naming the fault.
    static Qwen4ByteCensus make(const Qwen4Manifest& manifest, const Qwen4Config& config);

    // Derived figures; they saturate at UINT64_MAX, so a plan built on an overflowing one never fits.
    std::uint64_t embeddingReadBytesPerToken() const;
    std::uint64_t routedReadBytesPerToken() const;
    std::uint64_t floorReadBytesPerToken() const;
    std::uint64_t headTileCount() const;
    std::uint64_t headWindowCap() const;

    struct StreamGeometry {
        std::uint64_t stepBytes = 0;
        std::uint64_t cycleBytes = 0;
        std::uint64_t cycleSteps = 0;
        std::uint64_t defaultDepth = 0;
        friend bool operator==(const StreamGeometry&, const StreamGeometry&) = default;
    };
    // What a token reads through the streaming buffers in one cycle at a rung's pins; a step is
    // the largest single item.
    StreamGeometry streamGeometry(bool pinsLayerDense, bool pinsHead, std::int64_t headWindowTiles) const;

    friend bool operator==(const Qwen4ByteCensus&, const Qwen4ByteCensus&) = default;
};

// Keys are the field names, all required when decoded (StrictReadError names a missing key or a
// value that is not a whole number in range).
void to_json(nlohmann::json& json, const Qwen4ByteCensus& census);
Qwen4ByteCensus decodeQwen4ByteCensus(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4ByteCensus& census);

}  // namespace corvane
