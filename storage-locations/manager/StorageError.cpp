/*
 * Gives each storage failure its message and translates the location store's errors into the
 * manager's. Both jobs visit a variant with one lambda per alternative and no catch-all, so an
 * alternative added without a lambda stops the build.
 */
#include "storage-locations/manager/StorageError.hpp"

#include "platform/types/Overloaded.hpp"

namespace corvane {
namespace {

std::string describeStorageError(const StorageError::Case& value) {
    using E = StorageError;
    // Each lambda has to return std::string, as std::visit needs one common type.
    // BookmarkUnresolvable with key "models" and reason "gone" reads "'models' could not be
    // resolved: gone".
    return std::visit(
        Overloaded{
            [](const E::NoBookmark& c) { return "nothing is remembered under '" + c.key.rawValue + "'"; },
            [](const E::BookmarkUnresolvable& c) {
                return "'" + c.key.rawValue + "' could not be resolved: " + c.reason;
            },
            [](const E::AccessRefused& c) { return "the sandbox refused access to '" + c.path + "'"; },
            [](const E::BookmarkCreationFailed& c) { return "could not bookmark '" + c.path + "': " + c.reason; },
            [](const E::BookmarkDataUnresolvable& c) {
                return "the saved destination bookmark could not be resolved: " + c.reason;
            },
            [](const E::BookmarkRefreshFailed& c) {
                return "the stale destination bookmark for '" + c.path + "' could not be refreshed: " + c.reason;
            },
            [](const E::VolumeUnavailable& c) { return "'" + c.path + "' is not mounted"; },
            [](const E::ScopeAlreadyReleased& c) { return "the scope over '" + c.path + "' was already released"; },
        },
        value);
}

}  // namespace

// The base class is initialised before case_, so the message is built while value is still whole
// and the move comes after.
StorageError::StorageError(Case value) : std::runtime_error(describeStorageError(value)), case_(std::move(value)) {}

// The key comes from the caller and goes into the two cases that name one; the other two carry the
// store's path. These are four of the eight cases, and the manager raises others itself.
StorageError StorageError::fromBookmarkError(const SecurityScopedBookmarkError& error, const StorageKey& key) {
    using B = SecurityScopedBookmarkError;
    return std::visit(Overloaded{
                          [&](const B::NoStoredBookmark&) { return StorageError(NoBookmark{key}); },
                          [&](const B::ResolutionFailed& c) {
                              return StorageError(BookmarkUnresolvable{key, c.reason});
                          },
                          [](const B::AccessRefused& c) { return StorageError(AccessRefused{c.path}); },
                          [](const B::BookmarkCreationFailed& c) {
                              return StorageError(BookmarkCreationFailed{c.path, c.reason});
                          },
                      },
                      error.value());
}

}  // namespace corvane
