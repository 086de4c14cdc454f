/*
 * Connects an object that turns folders into bookmark bytes and back with a store that keeps those
 * bytes by name. Standard exceptions from making or resolving a bookmark are rethrown as
 * SecurityScopedBookmarkError with the folder or name attached, except during renewal, where they
 * are swallowed because a usable location is already at hand.
 */
#include "model-folders/SecurityScopedLocationStore.hpp"

namespace corvane {

SecurityScopedLocationStore::SecurityScopedLocationStore(std::shared_ptr<SecurityScopedURLCoding> coding,
                                                         std::shared_ptr<BookmarkPersistence> persistence)
    : coding(std::move(coding)), persistence(std::move(persistence)) {}

std::vector<std::uint8_t> SecurityScopedLocationStore::remember(const std::string& url, const std::string& name) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = coding->bookmarkData(url);
    } catch (const std::exception& error) {
        throw SecurityScopedBookmarkError::bookmarkCreationFailed(url, error.what());
    }
    persistence->save(bytes, name);
    return bytes;
}

// Tells only that bytes are stored; resolving them can still fail.
bool SecurityScopedLocationStore::hasBookmark(const std::string& name) const {
    return persistence->load(name).has_value();
}

ResolvedBookmark SecurityScopedLocationStore::resolve(const std::string& name) {
    const auto bytes = persistence->load(name);
    if (!bytes) throw SecurityScopedBookmarkError::noStoredBookmark(name);
    ResolvedBookmark resolved;
    try {
        resolved = coding->resolve(*bytes);
    } catch (const std::exception& error) {
        throw SecurityScopedBookmarkError::resolutionFailed(name, error.what());
    }
    if (!resolved.isStale) return resolved;

    // Stale: renew the bytes under the same name while access is held; any failure keeps
    // the old bytes and reports the result as still stale.
    if (!coding->startAccessing(resolved.url)) return resolved;
    std::vector<std::uint8_t> renewed;
    // Carries the outcome past the catch block, so the single stopAccessing call below serves both
    // success and failure.
    bool created = true;
    try {
        // The new bytes are made from the path just resolved, not from the stale bookmark.
        renewed = coding->bookmarkData(resolved.url);
    } catch (const std::exception&) {
        created = false;
    }
    coding->stopAccessing(resolved.url);
    if (!created) return resolved;
    persistence->save(renewed, name);
    // The flag is cleared because the stored bytes now come from this path.
    return ResolvedBookmark{resolved.url, false};
}

void SecurityScopedLocationStore::forget(const std::string& name) { persistence->remove(name); }

}  // namespace corvane
