// The errors of decoding coded weights: a frame that does not decode, a group whose
// decoded bytes do not match its digest, a range outside the decoded content, a
// configuration refused before any weight is read, and an unusable zstd decoder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class CodedDecodeError : public std::runtime_error {
public:
    struct Frame {
        std::string path;
        std::int64_t group = 0;  // -1 for a chunk that is not read as part of a group
        std::uint64_t chunk = 0;
        std::string reason;
        bool operator==(const Frame&) const = default;
    };
    struct GroupDigestMismatch {
        std::string path;
        std::uint64_t group = 0;
        std::string recordedHex;
        std::string computedHex;
        bool operator==(const GroupDigestMismatch&) const = default;
    };
    struct RangeOutsideFile {
        std::string path;
        std::uint64_t offset = 0;
        std::int64_t length = 0;
        std::uint64_t decodedBytes = 0;
        bool operator==(const RangeOutsideFile&) const = default;
    };
    struct Configuration {
        std::string text;
        bool operator==(const Configuration&) const = default;
    };
    struct DecoderUnavailable {
        std::string text;
        bool operator==(const DecoderUnavailable&) const = default;
    };
    using Case = std::variant<Frame, GroupDigestMismatch, RangeOutsideFile, Configuration, DecoderUnavailable>;

    explicit CodedDecodeError(Case errorCase);
    static CodedDecodeError configuration(std::string text) { return CodedDecodeError(Configuration{std::move(text)}); }

    const Case& errorCase() const noexcept { return case_; }
    static std::string describe(const Case& errorCase);
    bool operator==(const CodedDecodeError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace corvane
