// The refusals of opening a coded-region file: each case names the file and the rule broken.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// Carries a refusal both as text and as a typed value, so a caller can print what() or branch on
// errorCase(). Each alternative holds the file's path with either the value found or a worded
// detail, and the defaulted comparisons let two errors be compared by case and fields.
class CodedFormatError : public std::runtime_error {
public:
    // `found` holds the magic after UTF-8 repair, so it can differ from the raw bytes.
    struct BadMagic {
        std::string path;
        std::string found;
        bool operator==(const BadMagic&) const = default;
    };
    struct UnsupportedVersion {
        std::string path;
        std::uint32_t value;
        bool operator==(const UnsupportedVersion&) const = default;
    };
    struct UnsupportedCodec {
        std::string path;
        std::uint32_t value;
        bool operator==(const UnsupportedCodec&) const = default;
    };
    struct UnsupportedChunkBytes {
        std::string path;
        std::uint32_t value;
        bool operator==(const UnsupportedChunkBytes&) const = default;
    };
    struct UnsupportedAlignment {
        std::string path;
        std::uint32_t value;
        bool operator==(const UnsupportedAlignment&) const = default;
    };
    // Means that bytes are missing; a file longer than its header states is a Layout error
    // instead.
    struct Truncated {
        std::string path;
        std::string detail;
        bool operator==(const Truncated&) const = default;
    };
    struct Layout {
        std::string path;
        std::string detail;
        bool operator==(const Layout&) const = default;
    };
    using Case = std::variant<BadMagic, UnsupportedVersion, UnsupportedCodec, UnsupportedChunkBytes,
                              UnsupportedAlignment, Truncated, Layout>;

    explicit CodedFormatError(Case errorCase);

    // The reference lives only as long as the exception, so copy the case to keep it.
    const Case& errorCase() const noexcept { return case_; }
    static std::string describe(const Case& errorCase);
    bool operator==(const CodedFormatError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace corvane
