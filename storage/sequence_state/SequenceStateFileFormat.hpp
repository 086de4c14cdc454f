// The byte-level format of a sequence-state store directory: constants of the records files,
// digests files and manifest, the digests-file header, digest texts and the SHA-256 steps of the
// digest chain.
#pragma once

#include "storage/hashing/SHA256.hpp"
#include "storage/sequence_state/SequenceBytes.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::SequenceStateFileFormat {

inline constexpr std::uint32_t version = 1;
inline constexpr std::int64_t headerBytes = 16384;
inline constexpr std::int64_t jsonOffset = 24;
inline constexpr std::int64_t maximumJSONBytes = headerBytes - jsonOffset;
inline constexpr std::int64_t digestHeaderBytes = 64;
inline constexpr std::int64_t digestEntryBytes = 64;
inline constexpr std::int64_t maximumBytes = 67108864;
inline constexpr std::string_view digestAlgorithm = "sha256";
inline constexpr std::string_view recordsFormat = "corvane.sequence-state.records";
inline constexpr std::string_view manifestFormat = "corvane.sequence-state.manifest";
inline constexpr std::string_view manifestFileName = "manifest.json";
inline constexpr std::string_view newManifestFileName = "manifest.json.new";
inline constexpr std::array<std::uint8_t, 8> recordsMagic{'C', 'V', 'S', 'E', 'Q', 0x0A, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 8> digestsMagic{'C', 'V', 'S', 'E', 'Q', 'D', 'G', 0x0A};

using Digest = SHA256::Digest;

// The chain value before the first block, and the chain of a stream without complete blocks.
inline constexpr Digest zeroDigest{};

std::string recordsFileName(const std::string& stream);
std::string digestsFileName(const std::string& stream);

// 64 + 64 x block; arithmeticOverflow("digest entry " + block) when it does not fit or the
// block is negative.
std::int64_t digestEntryOffset(std::int64_t block);

// The 64-byte digests-file header that names a 16,384-byte records-file header.
SequenceBytes digestsHeader(SequenceByteView recordsHeader);

// Accepts the first bytes of a digests file (at most 64) or fails with shortFile, malformed or
// unknownFormatVersion naming `path`.
void checkDigestsHeader(SequenceByteView bytes, const std::string& path, SequenceByteView recordsHeader);

// Exactly 64 lower-case hexadecimal digits; else malformed(path, label + " is not 64 lower-case hex digits").
Digest parseHexDigest(std::string_view text, const std::string& path, const std::string& label);

// Lower-case hexadecimal, two digits per byte, no separator.
std::string hexText(SequenceByteView bytes);

Digest sha256(SequenceByteView bytes);
// SHA-256 of the concatenation of `first` and `second`.
Digest chainStep(SequenceByteView first, SequenceByteView second);

// Little-endian fixed-width integers of the fixed headers.
void storeLittleEndian32(std::uint8_t* target, std::uint32_t value);
void storeLittleEndian64(std::uint8_t* target, std::uint64_t value);
std::uint32_t loadLittleEndian32(const std::uint8_t* source);
std::uint64_t loadLittleEndian64(const std::uint8_t* source);

}  // namespace corvane::SequenceStateFileFormat
