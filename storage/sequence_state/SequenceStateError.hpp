// The one error type of the sequence-state store: twelve cases, each with a fixed payload and
// one human-readable text built from it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// Carries a failure as a typed payload, so that callers can branch on the case and its fields
// instead of parsing what(). Code throws through the static factories, which put one payload
// struct into the variant. The constructor builds the message at that moment, and a handler reads
// the payload back through errorCase().
class SequenceStateError : public std::runtime_error {
public:
    struct UnknownCodec {
        std::string stream;
        std::string id;
        std::int64_t version = 0;
        bool operator==(const UnknownCodec&) const = default;
    };
    struct UnknownPolicy {
        std::string stream;
        std::string id;
        std::int64_t version = 0;
        bool operator==(const UnknownPolicy&) const = default;
    };
    struct UnsupportedParameters {
        std::string stream;
        std::string kind;
        std::string id;
        std::string detail;
        bool operator==(const UnsupportedParameters&) const = default;
    };
    // Both numbers are unsigned, while codec and policy versions are signed. checkDigestsHeader
    // passes 32-bit values, which widen without loss.
    struct UnknownFormatVersion {
        std::string what;
        std::uint64_t found = 0;
        std::uint64_t supported = 0;
        bool operator==(const UnknownFormatVersion&) const = default;
    };
    // `place` tells where the bad data is, such as the path of a manifest or digests file, and
    // `detail` what is wrong with it.
    struct Malformed {
        std::string place;
        std::string detail;
        bool operator==(const Malformed&) const = default;
    };
    // Sizes are in bytes: a digests file of 10 bytes gives needed 64 and holds 10.
    struct ShortFile {
        std::string what;
        std::uint64_t needed = 0;
        std::uint64_t holds = 0;
        bool operator==(const ShortFile&) const = default;
    };
    struct DigestMismatch {
        std::string stream;
        std::int64_t block = 0;
        bool operator==(const DigestMismatch&) const = default;
    };
    // `records` is the record count at which the chain was compared, not a block number.
    struct ChainMismatch {
        std::string stream;
        std::int64_t records = 0;
        bool operator==(const ChainMismatch&) const = default;
    };
    // Both values are kept as text, whatever type the field itself has.
    struct BindingMismatch {
        std::string field;
        std::string found;
        std::string expected;
        bool operator==(const BindingMismatch&) const = default;
    };
    struct ConfigurationMismatch {
        std::string stream;
        std::string field;
        std::string detail;
        bool operator==(const ConfigurationMismatch&) const = default;
    };
    // The text is the whole message, so it has to make sense alone;
    // SequenceStateFileStore::create, for example, puts the directory or stream name into it.
    struct InvalidOperation {
        std::string text;
        bool operator==(const InvalidOperation&) const = default;
    };
    // `what` is the start of a sentence: "digest entry 5" becomes "digest entry 5 does not fit in
    // a 64-bit integer".
    struct ArithmeticOverflow {
        std::string what;
        bool operator==(const ArithmeticOverflow&) const = default;
    };

    using Case = std::variant<UnknownCodec, UnknownPolicy, UnsupportedParameters, UnknownFormatVersion, Malformed,
                              ShortFile, DigestMismatch, ChainMismatch, BindingMismatch, ConfigurationMismatch,
                              InvalidOperation, ArithmeticOverflow>;

    // Explicit, so that a payload struct does not silently convert into an error.
    explicit SequenceStateError(Case errorCase);

    static SequenceStateError unknownCodec(std::string stream, std::string id, std::int64_t version);
    static SequenceStateError unknownPolicy(std::string stream, std::string id, std::int64_t version);
    static SequenceStateError unsupportedParameters(std::string stream, std::string kind, std::string id,
                                                    std::string detail);
    static SequenceStateError unknownFormatVersion(std::string what, std::uint64_t found, std::uint64_t supported);
    static SequenceStateError malformed(std::string place, std::string detail);
    static SequenceStateError shortFile(std::string what, std::uint64_t needed, std::uint64_t holds);
    static SequenceStateError digestMismatch(std::string stream, std::int64_t block);
    static SequenceStateError chainMismatch(std::string stream, std::int64_t records);
    static SequenceStateError bindingMismatch(std::string field, std::string found, std::string expected);
    static SequenceStateError configurationMismatch(std::string stream, std::string field, std::string detail);
    static SequenceStateError invalidOperation(std::string text);
    static SequenceStateError arithmeticOverflow(std::string what);

    // The human-readable text of a case; also the error's what().
    static std::string describe(const Case& errorCase);

    // The reference is valid as long as this error object, so a handler that needs the case later
    // must copy it.
    const Case& errorCase() const noexcept { return errorCase_; }

    // Equal means the same alternative with equal fields. The message needs no comparison of its
    // own, as it is derived from the case.
    friend bool operator==(const SequenceStateError& a, const SequenceStateError& b) {
        return a.errorCase_ == b.errorCase_;
    }

private:
    Case errorCase_;
};

}  // namespace corvane
