// The error of every engram part refusal, each case with the exact text callers show.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// Represents a refused engram part as one exception type holding a variant, so a caller can catch
// a single class and still tell the cases apart. Code that refuses a part calls a static factory,
// which wraps its arguments in the matching struct and hands it to the constructor. The struct's
// fields remain readable through errorCase(), while what() gives the same facts as text. Adding a
// case means touching the struct, the variant, a factory and describe().
class EngramContainerError : public std::runtime_error {
public:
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
    struct Truncated {
        std::string path;
        // Both sizes are in bytes: described is the length the header calls for, actual the length
        // of the file.
        std::uint64_t described = 0;
        std::uint64_t actual = 0;
        friend bool operator==(const Truncated&, const Truncated&) = default;
    };
    struct RowOutOfRange {
        std::uint64_t row = 0;
        std::uint64_t rowBase = 0;
        // A count, not an end: the part covers rowBase up to but not including rowBase + partRows.
        std::uint64_t partRows = 0;
        friend bool operator==(const RowOutOfRange&, const RowOutOfRange&) = default;
    };
    struct PageOutOfRange {
        std::uint64_t page = 0;
        std::uint64_t pageCount = 0;
        friend bool operator==(const PageOutOfRange&, const PageOutOfRange&) = default;
    };

    using Case = std::variant<BadMagic, UnsupportedVersion, MalformedHeader, GeometryUnsupported, Truncated,
                              RowOutOfRange, PageOutOfRange>;

    explicit EngramContainerError(Case errorCase);

    // The reference points into the exception, so it must not outlive it.
    const Case& errorCase() const noexcept { return errorCase_; }

    // The description of a case, as what() returns it.
    static std::string describe(const Case& errorCase);

    static EngramContainerError badMagic(std::string magic);
    static EngramContainerError unsupportedVersion(std::uint32_t version);
    static EngramContainerError malformedHeader(std::string detail);
    static EngramContainerError geometryUnsupported(std::string detail);
    static EngramContainerError truncated(std::string path, std::uint64_t described, std::uint64_t actual);
    static EngramContainerError rowOutOfRange(std::uint64_t row, std::uint64_t rowBase, std::uint64_t partRows);
    static EngramContainerError pageOutOfRange(std::uint64_t page, std::uint64_t pageCount);

    // Equal means the same alternative with equal fields; the text follows from these and is not
    // compared.
    friend bool operator==(const EngramContainerError& a, const EngramContainerError& b) {
        return a.errorCase_ == b.errorCase_;
    }

private:
    Case errorCase_;
};

}  // namespace corvane
