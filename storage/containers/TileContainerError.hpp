// The error of every tile-container refusal: one case per rule family, each with the
// exact text that callers show unchanged.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// Handlers of std::runtime_error get the text through what(), while code that must tell the
// refusals apart inspects the typed case.
class TileContainerError : public std::runtime_error {
public:
    // Each alternative has its own equality because comparing the variant, and so comparing two
    // errors, needs it.
    struct BadMagic {
        std::string magic;
        friend bool operator==(const BadMagic&, const BadMagic&) = default;
    };
    struct UnsupportedVersion {
        std::uint32_t version = 0;
        friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
    };
    struct MalformedHeader {
        std::string detail;
        friend bool operator==(const MalformedHeader&, const MalformedHeader&) = default;
    };
    struct GeometryUnsupported {
        std::string detail;
        friend bool operator==(const GeometryUnsupported&, const GeometryUnsupported&) = default;
    };
    // Both sizes are in bytes: expected follows from the header, actual is the size of the file.
    struct Truncated {
        std::string path;
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
        friend bool operator==(const Truncated&, const Truncated&) = default;
    };
    // The index is signed so that a negative request can be carried unchanged.
    struct TileOutOfRange {
        std::int64_t index = 0;
        std::int64_t tileCount = 0;
        friend bool operator==(const TileOutOfRange&, const TileOutOfRange&) = default;
    };
    struct ContentKindMismatch {
        std::string detail;
        friend bool operator==(const ContentKindMismatch&, const ContentKindMismatch&) = default;
    };
    // Both digests are held as text, ready for the message.
    struct DigestMismatch {
        std::int64_t index = 0;
        std::string recorded;
        std::string computed;
        friend bool operator==(const DigestMismatch&, const DigestMismatch&) = default;
    };

    using Case = std::variant<BadMagic, UnsupportedVersion, MalformedHeader, GeometryUnsupported, Truncated,
                              TileOutOfRange, ContentKindMismatch, DigestMismatch>;

    // Explicit, so a bare Case does not turn into an error unnoticed.
    explicit TileContainerError(Case errorCase);

    // The reference is valid only as long as the error object; copy the case to keep it after the
    // handler ends.
    const Case& errorCase() const noexcept { return errorCase_; }

    // The description of a case, as what() returns it.
    static std::string describe(const Case& errorCase);

    // The factories return the error and do not throw it, so the caller writes the throw.
    static TileContainerError badMagic(std::string magic);
    static TileContainerError unsupportedVersion(std::uint32_t version);
    static TileContainerError malformedHeader(std::string detail);
    static TileContainerError geometryUnsupported(std::string detail);
    static TileContainerError truncated(std::string path, std::uint64_t expected, std::uint64_t actual);
    static TileContainerError tileOutOfRange(std::int64_t index, std::int64_t tileCount);
    static TileContainerError contentKindMismatch(std::string detail);
    static TileContainerError digestMismatch(std::int64_t index, std::string recorded, std::string computed);

    // Two errors are equal when they hold the same alternative with equal members; the text needs
    // no comparison because it is derived from the case.
    friend bool operator==(const TileContainerError& a, const TileContainerError& b) {
        return a.errorCase_ == b.errorCase_;
    }

private:
    // No member function changes it alone, which keeps it in step with the text held by the base
    // class.
    Case errorCase_;
};

}  // namespace corvane
