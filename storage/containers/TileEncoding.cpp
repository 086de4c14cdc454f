// Names, codes and per-mode rules of the tile encodings.
#include "storage/containers/TileEncoding.hpp"

namespace corvane {
namespace {

// Static storage keeps the spans returned by allowedBits() valid for the whole run.
constexpr std::array<std::int64_t, 2> kBlockFormatBits{4, 8};
constexpr std::array<std::int64_t, 6> kAffineBits{2, 3, 4, 5, 6, 8};

}  // namespace

std::optional<TileQuantMode> tileQuantModeFromRaw(std::uint32_t raw) {
    // The bound relies on the codes running without gaps from 0 to this last enumerator: 2
    // converts, 3 gives none. A mode added after it has to become the new bound.
    if (raw > rawValue(TileQuantMode::fp8E4M3Block)) {
        return std::nullopt;
    }
    return static_cast<TileQuantMode>(raw);
}

std::optional<TileScaleDType> tileScaleDTypeFromRaw(std::uint32_t raw) {
    // The same scheme with float32 as the last code: 3 converts, 4 gives none.
    if (raw > rawValue(TileScaleDType::float32)) {
        return std::nullopt;
    }
    return static_cast<TileScaleDType>(raw);
}

std::optional<TileContentKind> tileContentKindFromRaw(std::uint32_t raw) {
    // Codes 0 and 1 convert; 2 and above give none.
    if (raw > rawValue(TileContentKind::checkpointDerived)) {
        return std::nullopt;
    }
    return static_cast<TileContentKind>(raw);
}

std::string_view name(TileQuantMode mode) {
    switch (mode) {
        case TileQuantMode::mxfp4:
            return "mxfp4";
        case TileQuantMode::affine:
            return "affine";
        case TileQuantMode::fp8E4M3Block:
            return "fp8-e4m3-block";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "unknown";
}

std::span<const std::int64_t> allowedBits(TileQuantMode mode) {
    if (mode == TileQuantMode::affine) {
        return kAffineBits;
    }
    // Both block formats share this list, so it is wider than either mode's own width: it holds 8
    // for mxfp4, while fixedBits() gives 4.
    return kBlockFormatBits;
}

std::optional<std::int64_t> fixedBits(TileQuantMode mode) {
    switch (mode) {
        case TileQuantMode::mxfp4:
            return 4;
        case TileQuantMode::affine:
            // None means that the mode itself does not settle the width; allowedBits() lists the
            // choices, which skip 7.
            return std::nullopt;
        case TileQuantMode::fp8E4M3Block:
            return 8;
    }
    return std::nullopt;
}

std::optional<std::int64_t> fixedGroupSize(TileQuantMode mode) {
    // Only mxfp4 settles its group size; for the other modes none leaves it to the geometry.
    if (mode == TileQuantMode::mxfp4) {
        return 32;
    }
    return std::nullopt;
}

bool isBlockScaleMode(TileQuantMode mode) { return mode == TileQuantMode::fp8E4M3Block; }

std::string_view name(TileScaleDType type) {
    switch (type) {
        case TileScaleDType::uint8E8M0:
            return "uint8-e8m0";
        case TileScaleDType::float16:
            return "float16";
        case TileScaleDType::bfloat16:
            return "bfloat16";
        case TileScaleDType::float32:
            return "float32";
    }
    return "unknown";
}

std::int64_t elementBytes(TileScaleDType type) {
    // TileGeometry multiplies its scale count by this size, so a wrong value here shifts the scale
    // and bias sizes alike.
    switch (type) {
        case TileScaleDType::uint8E8M0:
            return 1;
        case TileScaleDType::float16:
            return 2;
        case TileScaleDType::bfloat16:
            return 2;
        case TileScaleDType::float32:
            return 4;
    }
    return 1;
}

std::string_view name(TileContentKind kind) {
    switch (kind) {
        case TileContentKind::syntheticDeterministic:
            return "synthetic-deterministic";
        case TileContentKind::checkpointDerived:
            return "checkpoint-derived";
    }
    return "unknown";
}

}  // namespace corvane
