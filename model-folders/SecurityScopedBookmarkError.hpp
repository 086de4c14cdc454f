// The failures of the location store: nothing stored, unresolvable, access refused, or the
// bookmark could not be made.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// One catch clause covers all the cases, and value() tells them apart. Equality compares the case
// and its fields, not the message, which is derived from them.
class SecurityScopedBookmarkError : public std::runtime_error {
public:
    struct NoStoredBookmark {
        std::string name;
        bool operator==(const NoStoredBookmark&) const = default;
    };
    struct ResolutionFailed {
        std::string name;
        // Holds the message of the exception that stopped the resolving.
        std::string reason;
        bool operator==(const ResolutionFailed&) const = default;
    };
    // Has no reason field because startAccessing reports refusal only as false.
    struct AccessRefused {
        std::string path;
        bool operator==(const AccessRefused&) const = default;
    };
    struct BookmarkCreationFailed {
        std::string path;
        std::string reason;
        bool operator==(const BookmarkCreationFailed&) const = default;
    };
    using Case = std::variant<NoStoredBookmark, ResolutionFailed, AccessRefused, BookmarkCreationFailed>;

    explicit SecurityScopedBookmarkError(Case value);

    // In the factories with two arguments the reason comes second; both are strings, so swapping
    // them would still compile.
    static SecurityScopedBookmarkError noStoredBookmark(std::string name);
    static SecurityScopedBookmarkError resolutionFailed(std::string name, std::string reason);
    static SecurityScopedBookmarkError accessRefused(std::string path);
    static SecurityScopedBookmarkError bookmarkCreationFailed(std::string path, std::string reason);

    // The reference is valid only while this exception object lives.
    const Case& value() const { return error; }
    bool operator==(const SecurityScopedBookmarkError& other) const { return error == other.error; }

private:
    Case error;
};

}  // namespace corvane
