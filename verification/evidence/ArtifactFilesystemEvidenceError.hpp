// The error of every check of filesystem evidence: a path that is not canonical, an open or
// status call that failed, an object of the wrong kind, a negative size, extra hard links, two
// paths reaching one object, a volume without persistent identifiers, or a change seen while the
// evidence was being checked. Each case names the path it concerns; the text is a whole sentence.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class ArtifactFilesystemEvidenceError : public std::runtime_error {
public:
    struct InvalidPath {
        std::string path;
        // For a canonical path the access may not open: what is at the path and the rule it
        // broke, in words. Empty for a path that is not canonical.
        std::string rule = {};
        bool operator==(const InvalidPath&) const = default;
    };
    struct CannotOpen {
        std::string path;
        std::int32_t errorNumber = 0;
        bool operator==(const CannotOpen&) const = default;
    };
    struct CannotStat {
        std::string path;
        std::int32_t errorNumber = 0;
        bool operator==(const CannotStat&) const = default;
    };
    struct WrongKind {
        std::string path;
        std::string expectedKind;  // "directory", "regular file", ...
        bool operator==(const WrongKind&) const = default;
    };
    struct NegativeSize {
        std::string path;
        bool operator==(const NegativeSize&) const = default;
    };
    struct MultipleLinks {
        std::string path;
        std::uint64_t linkCount = 0;
        bool operator==(const MultipleLinks&) const = default;
    };
    struct Aliased {
        std::string path;
        std::string otherPath;
        bool operator==(const Aliased&) const = default;
    };
    struct PersistentIDsUnavailable {
        std::string path;
        bool operator==(const PersistentIDsUnavailable&) const = default;
    };
    struct Changed {
        std::string path;
        bool operator==(const Changed&) const = default;
    };
    using Case = std::variant<InvalidPath, CannotOpen, CannotStat, WrongKind, NegativeSize, MultipleLinks, Aliased,
                              PersistentIDsUnavailable, Changed>;

    explicit ArtifactFilesystemEvidenceError(Case c);

    const Case& errorCase() const noexcept { return case_; }
    // The path every case carries first.
    const std::string& path() const noexcept;

    bool operator==(const ArtifactFilesystemEvidenceError& other) const { return case_ == other.case_; }

    static std::string description(const Case& c);

private:
    Case case_;
};

// The kind texts of a wrong-kind failure.
inline constexpr const char* directoryKind = "directory";
inline constexpr const char* regularFileKind = "regular file";
// "regular file no larger than <limit> bytes"
std::string regularFileNoLargerThanKind(std::uint64_t limit);

}  // namespace corvane
