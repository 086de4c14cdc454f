// The element encodings of a quantized tile: quantization mode, scale element type and
// the kind of content a tile container holds, with their raw header codes and names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane {

enum class TileQuantMode : std::uint32_t {
    mxfp4 = 0,
    affine = 1,
    fp8E4M3Block = 2,
};

enum class TileScaleDType : std::uint32_t {
    uint8E8M0 = 0,
    float16 = 1,
    bfloat16 = 2,
    float32 = 3,
};

enum class TileContentKind : std::uint32_t {
    syntheticDeterministic = 0,
    checkpointDerived = 1,
};

inline constexpr std::array<TileQuantMode, 3> allTileQuantModes{TileQuantMode::mxfp4, TileQuantMode::affine,
                                                                TileQuantMode::fp8E4M3Block};
inline constexpr std::array<TileScaleDType, 4> allTileScaleDTypes{TileScaleDType::uint8E8M0, TileScaleDType::float16,
                                                                  TileScaleDType::bfloat16, TileScaleDType::float32};
inline constexpr std::array<TileContentKind, 2> allTileContentKinds{TileContentKind::syntheticDeterministic,
                                                                    TileContentKind::checkpointDerived};

// Mode from its raw header value; none above 2.
std::optional<TileQuantMode> tileQuantModeFromRaw(std::uint32_t raw);
std::optional<TileScaleDType> tileScaleDTypeFromRaw(std::uint32_t raw);
std::optional<TileContentKind> tileContentKindFromRaw(std::uint32_t raw);

constexpr std::uint32_t rawValue(TileQuantMode mode) { return static_cast<std::uint32_t>(mode); }
constexpr std::uint32_t rawValue(TileScaleDType type) { return static_cast<std::uint32_t>(type); }
constexpr std::uint32_t rawValue(TileContentKind kind) { return static_cast<std::uint32_t>(kind); }

// Names as messages show them: "mxfp4", "affine", "fp8-e4m3-block".
std::string_view name(TileQuantMode mode);
// Bits a mode may pack, in message order.
std::span<const std::int64_t> allowedBits(TileQuantMode mode);
std::optional<std::int64_t> fixedBits(TileQuantMode mode);
std::optional<std::int64_t> fixedGroupSize(TileQuantMode mode);
// True only for the 2-D block-scale mode.
bool isBlockScaleMode(TileQuantMode mode);

// Names as messages show them: "uint8-e8m0", "float16", "bfloat16", "float32".
std::string_view name(TileScaleDType type);
std::int64_t elementBytes(TileScaleDType type);

// "synthetic-deterministic" or "checkpoint-derived".
std::string_view name(TileContentKind kind);

}  // namespace corvane
