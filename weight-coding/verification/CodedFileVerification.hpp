// End-to-end check of one coded-region file: every stored byte is read once in file order
// and hashed (the transport digest), every group is decoded and its SHA-256 checked, the
// whole decoded content is checked against the header and an expected digest, and the
// alignment gaps must be zero. Memory stays bounded: groups are read and decoded in
// windows, so a group of any size needs no more than two windows of working memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "storage/hashing/SHA256.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane::CodedFileVerification {

struct Result {
    SHA256::Digest decodedSHA256{};
    SHA256::Digest transportSHA256{};
    std::uint64_t decodedBytes = 0;
    std::uint64_t storedBytes = 0;
    bool operator==(const Result&) const = default;
};

class Failure : public std::runtime_error {
public:
    struct TransportDigest {
        std::string path;
        std::string expectedHex;
        std::string computedHex;
        bool operator==(const TransportDigest&) const = default;
    };
    struct DecodedDigest {
        std::string path;
        std::string expectedHex;
        std::string computedHex;
        bool operator==(const DecodedDigest&) const = default;
    };
    struct NonZeroPadding {
        std::string path;
        std::uint64_t storedOffset = 0;
        bool operator==(const NonZeroPadding&) const = default;
    };
    using Case = std::variant<TransportDigest, DecodedDigest, NonZeroPadding>;

    explicit Failure(Case failureCase);
    const Case& failureCase() const noexcept { return case_; }
    static std::string describe(const Case& failureCase);
    bool operator==(const Failure& other) const { return case_ == other.case_; }

private:
    Case case_;
};

struct Options {
    // Bytes of each of the two working windows (stored and decoded); raised to what one chunk
    // needs and lowered to what the file's largest group needs.
    std::uint64_t windowBytes = 8u << 20;
    // The smallest window: a chunk's largest stored size, rounded up to 16 KiB.
    static constexpr std::uint64_t minimumWindowBytes = 147456;
};

// Verifies the file behind `fileDescriptor` (positional reads only; the descriptor is
// neither moved nor closed). `progress` receives the count of stored bytes just read;
// `isCancelled` returning true ends the call with CancellationError. Throws Failure,
// CodedDecodeError, CodedFormatError, StorageCoreError or CancellationError.
Result verify(int fileDescriptor, const std::string& path, const CodedDecodeResources& resources,
              const std::optional<std::vector<std::uint8_t>>& expectedDecodedSHA256 = std::nullopt,
              const std::optional<std::vector<std::uint8_t>>& expectedTransportSHA256 = std::nullopt,
              const std::function<void(std::uint64_t)>& progress = {}, const std::function<bool()>& isCancelled = {},
              const Options& options = {});

}  // namespace corvane::CodedFileVerification
