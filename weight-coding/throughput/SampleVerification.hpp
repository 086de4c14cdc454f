// Checks that the benchmark's decoding yields the right bytes: one pass over a sample, each
// chunk decoded the way the benchmark threads decode it and compared byte for byte with a
// reference of the file's decoded content.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "weight-coding/throughput/Sample.hpp"

namespace corvane::CodedDecodeThroughput {

// Fills `out` with the reference bytes of the decoded content from `decodedOffset`.
using ReferenceContent = std::function<void(std::uint64_t decodedOffset, std::span<std::uint8_t> out)>;

struct SampleVerification {
    std::string sourcePath;
    Plane plane = Plane::bf16HighPlane;
    std::string reference;            // what the decoded bytes were compared with
    std::int64_t chunksCompared = 0;  // chunks that decoded and were compared
    std::uint64_t bytesCompared = 0;
    std::uint64_t mismatchedBytes = 0;
    std::optional<std::uint64_t> firstMismatchOffset;  // in the file's decoded content
    std::int64_t decodeFailures = 0;                   // chunks that did not decode

    bool passed() const { return mismatchedBytes == 0 && decodeFailures == 0; }
    bool operator==(const SampleVerification&) const = default;
};

// Decodes every chunk of the sample once on the calling thread and compares it with
// `reference`; `referenceDescription` names the reference in reports. Throws what the
// reference throws and CodedDecodeError::DecoderUnavailable when zstd refuses a context.
SampleVerification verifySample(const Sample& sample, const ReferenceContent& reference,
                                std::string referenceDescription);

}  // namespace corvane::CodedDecodeThroughput
