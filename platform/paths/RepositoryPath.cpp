/*
 * One function holds the path rules and returns the first one broken as an error value, without
 * throwing. The RepositoryPath constructor throws that same value, so a constructed object starts
 * out with a path that passed. Each error carries its case, with copies of the texts involved, and
 * a message built from it once.
 */
#include "platform/paths/RepositoryPath.hpp"

namespace corvane {

namespace {

// Keeps NUL and other control bytes out of the message.
std::string printable(std::string_view path) {
    std::string out;
    for (char c : path) {
        // what() hands out a C string, so a raw NUL would cut the message short there; it is
        // written as a backslash and a zero instead.
        if (c == '\0') {
            out += "\\0";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string describeRepositoryPathError(const RepositoryPathError::Case& c) {
    struct Describe {
        std::string operator()(const RepositoryPathError::Empty&) const { return "repository path is empty"; }
        std::string operator()(const RepositoryPathError::ContainsNul& e) const {
            return "repository path '" + printable(e.path) + "' contains a NUL byte";
        }
        std::string operator()(const RepositoryPathError::Absolute& e) const {
            return "repository path '" + e.path + "' begins with a slash or backslash";
        }
        std::string operator()(const RepositoryPathError::DriveLetter& e) const {
            return "repository path '" + e.path + "' begins with a drive letter";
        }
        std::string operator()(const RepositoryPathError::EmptyPiece& e) const {
            return "repository path '" + e.path + "' has an empty component";
        }
        std::string operator()(const RepositoryPathError::DotPiece& e) const {
            return "repository path '" + e.path + "' has a '" + e.piece + "' component";
        }
    };
    // The visitor needs an overload for each alternative, so a case added to the variant does not
    // compile until it has a message here.
    return std::visit(Describe{}, c);
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The base class is initialised before the member, so the message is built from `c` before it is
// moved away.
RepositoryPathError::RepositoryPathError(Case c)
    : std::runtime_error(describeRepositoryPathError(c)), case_(std::move(c)) {}

std::optional<RepositoryPathError> repositoryPathViolation(std::string_view path) {
    using E = RepositoryPathError;
    const std::string text(path);
    if (path.empty()) return E(E::Empty{});
    if (path.find('\0') != std::string_view::npos) return E(E::ContainsNul{text});
    // Tested before the pieces, since "/a" would otherwise be reported as having an empty piece.
    if (path.front() == '/' || path.front() == '\\') return E(E::Absolute{text});
    // All three characters must match: "C:/x" is refused here, while "c:notes" goes on to the
    // piece checks as an ordinary name.
    if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) {
        return E(E::DriveLetter{text});
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece.empty()) return E(E::EmptyPiece{text});
        if (piece == "." || piece == "..") return E(E::DotPiece{text, std::string(piece)});
        // Leaving only when a piece ends at the end of the text means "a/" gets a second round,
        // where the empty piece after the slash is refused.
        if (end == path.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

RepositoryPath::RepositoryPath(std::string path) : path_(std::move(path)) {
    // Checks the member, because the parameter has already been moved from.
    if (auto violation = repositoryPathViolation(path_)) throw *violation;
}

}  // namespace corvane
