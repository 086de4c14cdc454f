// The storage manager's failures, each with the message the user sees.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

#include "model-folders/SecurityScopedBookmarkError.hpp"
#include "storage-locations/ledger/StorageBookmark.hpp"

namespace corvane {

// Holds the failure in two forms: the variant, for callers that act on the case, and the what()
// text, composed once at construction.
class StorageError : public std::runtime_error {
public:
    struct NoBookmark {
        StorageKey key;
        bool operator==(const NoBookmark&) const = default;
    };
    // A bookmark is stored under the key but did not resolve; NoBookmark means there was none.
    struct BookmarkUnresolvable {
        StorageKey key;
        std::string reason;
        bool operator==(const BookmarkUnresolvable&) const = default;
    };
    // Raised when a resolved scope is neither granted nor inside the app's own container, or when
    // the store itself reports a refusal.
    struct AccessRefused {
        std::string path;
        bool operator==(const AccessRefused&) const = default;
    };
    struct BookmarkCreationFailed {
        std::string path;
        std::string reason;
        bool operator==(const BookmarkCreationFailed&) const = default;
    };
    // For bookmark bytes the caller keeps itself, so there is no key to name.
    struct BookmarkDataUnresolvable {
        std::string reason;
        bool operator==(const BookmarkDataUnresolvable&) const = default;
    };
    // The bookmark did resolve but was stale, and no replacement could be made; the scope has been
    // released by then.
    struct BookmarkRefreshFailed {
        std::string path;
        std::string reason;
        bool operator==(const BookmarkRefreshFailed&) const = default;
    };
    struct VolumeUnavailable {
        std::string path;
        bool operator==(const VolumeUnavailable&) const = default;
    };
    struct ScopeAlreadyReleased {
        std::string path;
        bool operator==(const ScopeAlreadyReleased&) const = default;
    };
    using Case = std::variant<NoBookmark, BookmarkUnresolvable, AccessRefused, BookmarkCreationFailed,
                              BookmarkDataUnresolvable, BookmarkRefreshFailed, VolumeUnavailable, ScopeAlreadyReleased>;

    explicit StorageError(Case value);
    // The location store's failure in the manager's words, for the key the operation was given.
    static StorageError fromBookmarkError(const SecurityScopedBookmarkError& error, const StorageKey& key);

    const Case& errorCase() const noexcept { return case_; }
    // Compares the case and its fields: two refusals for different paths are unequal.
    bool operator==(const StorageError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace corvane
