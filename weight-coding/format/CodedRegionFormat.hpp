// Constants of the "CRVNCOD1" coded-region file format, its region transforms and
// the zstd compress bound that limits every stored frame.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

namespace CodedRegionFormat {
inline constexpr std::string_view magic = "CRVNCOD1";
inline constexpr std::uint32_t version = 1;
inline constexpr std::uint32_t codec = 1;
inline constexpr std::string_view codecName = "zstd-frames";
// The zstd release that wrote the coded files in publications (reported in run records).
inline constexpr std::string_view encoderLibzstd = "1.5.7";
inline constexpr std::uint64_t alignment = 16384;
inline constexpr std::uint32_t chunkBytes = 131072;
inline constexpr std::uint64_t headerBytes = 128;
inline constexpr std::uint64_t groupEntryBytes = 72;
inline constexpr std::uint64_t regionEntryBytes = 48;
inline constexpr std::uint64_t chunkEntryBytes = 16;
inline constexpr std::string_view fileExtension = ".coded";
inline constexpr std::uint64_t maximumHeaderBytes = 67108864;

// zstd's compress bound for n content bytes: no zstd encoder writes a longer frame.
constexpr std::uint64_t compressBound(std::uint64_t n) { return n + n / 256 + (n < 131072 ? (131072 - n) / 2048 : 0); }
}  // namespace CodedRegionFormat

// How a region's decoded bytes are stored.
enum class CodedTransform : std::uint32_t {
    raw = 0,            // verbatim, no chunks
    bf16HighPlane = 1,  // high bytes of 16-bit words zstd-coded, low bytes stored verbatim after the frame
    bytes = 2,          // each chunk one zstd frame of its bytes
};

}  // namespace corvane
