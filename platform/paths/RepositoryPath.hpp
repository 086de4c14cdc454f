// Canonical repository-relative paths: the only form a path taken from a file, a manifest
// or the network may have before it is joined to a folder. A canonical path is not empty,
// holds no NUL byte, does not start with "/" or "\" or a drive letter ("C:/", "c:\"), and
// each "/"-separated piece is non-empty and neither "." nor "..". A backslash elsewhere is
// an ordinary character.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

class RepositoryPathError : public std::runtime_error {
public:
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    struct ContainsNul {
        std::string path;
        bool operator==(const ContainsNul&) const = default;
    };
    struct Absolute {  // begins with "/" or "\"
        std::string path;
        bool operator==(const Absolute&) const = default;
    };
    struct DriveLetter {
        std::string path;
        bool operator==(const DriveLetter&) const = default;
    };
    struct EmptyPiece {  // "a//b", "a/" and the like
        std::string path;
        bool operator==(const EmptyPiece&) const = default;
    };
    struct DotPiece {  // a "." or ".." piece
        std::string path;
        std::string piece;
        bool operator==(const DotPiece&) const = default;
    };
    using Case = std::variant<Empty, ContainsNul, Absolute, DriveLetter, EmptyPiece, DotPiece>;

    explicit RepositoryPathError(Case c);
    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const RepositoryPathError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The first rule `path` breaks, if any.
std::optional<RepositoryPathError> repositoryPathViolation(std::string_view path);

inline bool isCanonicalRepositoryPath(std::string_view path) { return !repositoryPathViolation(path).has_value(); }

// A path known to be canonical.
class RepositoryPath {
public:
    // Throws RepositoryPathError naming the broken rule.
    explicit RepositoryPath(std::string path);

    const std::string& text() const noexcept { return path_; }
    auto operator<=>(const RepositoryPath&) const = default;

private:
    std::string path_;
};

}  // namespace corvane
