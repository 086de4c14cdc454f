/*
 * Decodes each chunk of a sample once through decodeChunk, fetches the same range from the
 * reference and counts the differing bytes. One decoder, one output buffer and one expected buffer
 * serve all chunks in turn, so each chunk is compared before the next overwrites it.
 */
#include "weight-coding/throughput/SampleVerification.hpp"

#include <vector>

#include "weight-coding/decode/ZstdFrameDecoder.hpp"
#include "weight-coding/throughput/ChunkDecode.hpp"

namespace corvane::CodedDecodeThroughput {

SampleVerification verifySample(const Sample& sample, const ReferenceContent& reference,
                                std::string referenceDescription) {
    SampleVerification result;
    result.sourcePath = sample.sourcePath();
    result.plane = sample.plane();
    result.reference = std::move(referenceDescription);

    ZstdFrameDecoder decoder(0);
    AlignedBuffer output(static_cast<std::int64_t>(chunkOutputBytes), Sample::bufferAlignment);
    auto* decoded = reinterpret_cast<std::uint8_t*>(output.pointer());
    // Both buffers hold chunkOutputBytes, so a chunk's decoded length must not exceed that.
    std::vector<std::uint8_t> expected(chunkOutputBytes);
    const CodedTransform transform = transformOf(sample.plane());
    for (const Sample::Chunk& chunk : sample.chunks()) {
        const auto length = static_cast<std::size_t>(chunk.decodedBytes);
        const ChunkDecodeResult outcome =
            decodeChunk(decoder.context(), decoder.scratch(), transform, sample.buffer() + chunk.bufferOffset,
                        static_cast<std::size_t>(chunk.frameBytes), length, decoded);
        // A failed chunk is neither compared nor counted as compared, so chunksCompared plus
        // decodeFailures equals the sample's chunk count.
        if (outcome.status != zstdDecoded) {
            result.decodeFailures += 1;
            continue;
        }
        reference(chunk.decodedOffset, std::span<std::uint8_t>(expected.data(), length));
        for (std::size_t i = 0; i < length; ++i) {
            if (decoded[i] == expected[i]) continue;
            result.mismatchedBytes += 1;
            // Set once only; chunks are visited in sample order, so this is the first mismatch
            // met.
            if (!result.firstMismatchOffset) result.firstMismatchOffset = chunk.decodedOffset + i;
        }
        result.chunksCompared += 1;
        result.bytesCompared += length;
    }
    return result;
}

}  // namespace corvane::CodedDecodeThroughput
