/*
 * Decodes one chunk and times its two steps, with one clock reading serving as both the end of the
 * entropy decode and the start of the copy-out. A failure is reported through the result's status,
 * never thrown.
 */
#include "weight-coding/throughput/ChunkDecode.hpp"

#include "storage/core/MonotonicClock.hpp"

namespace corvane::CodedDecodeThroughput {

ChunkDecodeResult decodeChunk(ZstdDecodingContext* context, std::uint8_t* scratch, CodedTransform transform,
                              const std::uint8_t* input, std::size_t frameBytes, std::size_t decodedBytes,
                              std::uint8_t* destination) noexcept {
    ChunkDecodeResult result;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    if (transform == CodedTransform::bf16HighPlane) {
        // A full chunk of 131,072 bytes gives 65,536 here, which exactly fills the scratch.
        const std::size_t half = decodedBytes / 2;
        result.status = corvane_zstd_decode_frame(context, scratch, half, input, frameBytes, &result.detail);
        const std::uint64_t decoded = MonotonicClock::nowNanoseconds();
        result.entropyNanoseconds = decoded - start;
        // After a failed decode the scratch holds no complete high plane, so the interleave is
        // skipped.
        if (result.status == zstdDecoded) {
            corvane_interleave_planes(destination, scratch, input + frameBytes, half);
            result.copyOutNanoseconds = MonotonicClock::nowNanoseconds() - decoded;
        }
    } else {
        result.status =
            corvane_zstd_decode_frame(context, destination, decodedBytes, input, frameBytes, &result.detail);
        result.entropyNanoseconds = MonotonicClock::nowNanoseconds() - start;
    }
    return result;
}

}  // namespace corvane::CodedDecodeThroughput
