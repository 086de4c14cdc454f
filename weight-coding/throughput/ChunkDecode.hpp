// Decoding one sample chunk the way every benchmark thread does: a BF16 chunk's frame goes
// into the thread's 64 KiB scratch and is then interleaved with the raw low plane into the
// destination; a bytes chunk's frame decodes straight into the destination. Times the
// entropy decode and the copy-out separately.
#pragma once

#include <cstddef>
#include <cstdint>

#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane::CodedDecodeThroughput {

// Largest decoded chunk and the high-plane scratch every benchmark thread owns.
inline constexpr std::size_t chunkOutputBytes = 131072;
inline constexpr std::size_t highPlaneScratchBytes = 65536;

struct ChunkDecodeResult {
    int status = zstdDecoded;  // the shim's status; nonzero means the chunk failed
    std::uint64_t detail = 0;  // the shim's detail for the status
    std::uint64_t entropyNanoseconds = 0;
    std::uint64_t copyOutNanoseconds = 0;  // 0 unless a BF16 chunk decoded
};

// `input` is the chunk's first stored byte (the frame; for BF16 the low plane follows it);
// `destination` holds `decodedBytes` (at most 131,072) and `scratch` 65,536 bytes. `transform`
// is bf16HighPlane or bytes.
ChunkDecodeResult decodeChunk(ZstdDecodingContext* context, std::uint8_t* scratch, CodedTransform transform,
                              const std::uint8_t* input, std::size_t frameBytes, std::size_t decodedBytes,
                              std::uint8_t* destination) noexcept;

}  // namespace corvane::CodedDecodeThroughput
