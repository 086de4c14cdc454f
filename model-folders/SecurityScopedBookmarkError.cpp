/*
 * Gives each bookmark failure a readable message while keeping the failure itself as data. The
 * four factories wrap their arguments in the matching alternative and go through one constructor,
 * where the message is made, so what() and value() describe the same failure.
 */
#include "model-folders/SecurityScopedBookmarkError.hpp"

namespace corvane {
namespace {

std::string describeBookmarkError(const SecurityScopedBookmarkError::Case& value) {
    // std::visit needs an overload for each alternative, so a new case without one does not
    // compile.
    struct Visitor {
        std::string operator()(const SecurityScopedBookmarkError::NoStoredBookmark& e) const {
            return "no bookmark stored under '" + e.name + "'";
        }
        std::string operator()(const SecurityScopedBookmarkError::ResolutionFailed& e) const {
            // Name "modelDirectory" and reason "gone" give "bookmark 'modelDirectory' could not be
            // resolved: gone".
            return "bookmark '" + e.name + "' could not be resolved: " + e.reason;
        }
        std::string operator()(const SecurityScopedBookmarkError::AccessRefused& e) const {
            return "startAccessingSecurityScopedResource refused '" + e.path + "'";
        }
        std::string operator()(const SecurityScopedBookmarkError::BookmarkCreationFailed& e) const {
            return "could not bookmark '" + e.path + "': " + e.reason;
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace

// The message must be built before value is moved into the member; base classes are initialized
// first, which guarantees it.
SecurityScopedBookmarkError::SecurityScopedBookmarkError(Case value)
    : std::runtime_error(describeBookmarkError(value)), error(std::move(value)) {}

SecurityScopedBookmarkError SecurityScopedBookmarkError::noStoredBookmark(std::string name) {
    return SecurityScopedBookmarkError(NoStoredBookmark{std::move(name)});
}
SecurityScopedBookmarkError SecurityScopedBookmarkError::resolutionFailed(std::string name, std::string reason) {
    return SecurityScopedBookmarkError(ResolutionFailed{std::move(name), std::move(reason)});
}
SecurityScopedBookmarkError SecurityScopedBookmarkError::accessRefused(std::string path) {
    return SecurityScopedBookmarkError(AccessRefused{std::move(path)});
}
SecurityScopedBookmarkError SecurityScopedBookmarkError::bookmarkCreationFailed(std::string path, std::string reason) {
    return SecurityScopedBookmarkError(BookmarkCreationFailed{std::move(path), std::move(reason)});
}

}  // namespace corvane
