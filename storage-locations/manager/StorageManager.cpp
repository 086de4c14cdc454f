/*
 * Opens, remembers and forgets storage folders, and describes volumes and free space. A folder is
 * reached either by key, through the location store with its history in the ledger, or by bookmark
 * bytes the caller keeps, which touch neither. Both ways build a scope and pass it through
 * refuseUngranted() before anything else happens. The volume and space queries go through the
 * probes in environment, which must be set, while its clock and mount table fall back to the
 * system's.
 */
#include "storage-locations/manager/StorageManager.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/paths/PathNormaliser.hpp"
#include "platform/volumes/MountedVolumes.hpp"

namespace corvane {

// The default for providers without support for raw bookmarks: they refuse with a typed error, and
// StorageManager overrides it.
ResolvedStorageBookmark StorageManaging::openScopeForBookmarkData(const std::vector<std::uint8_t>&) {
    throw StorageError(
        StorageError::BookmarkDataUnresolvable{"this storage provider does not support raw bookmark resolution"});
}

namespace {

std::vector<std::string> components(const std::string& url) {
    std::error_code error;
    // Resolves links in the part of the path that exists, so two spellings of one folder give the
    // same pieces. If that fails, the path is compared as given.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(url), error);
    if (error) resolved = url;
    std::vector<std::string> pieces;
    for (const auto& piece : std::filesystem::path(normalisePathLexically(resolved.string())))
        if (!piece.empty() && piece != "/") pieces.push_back(piece.string());
    return pieces;
}

// Stops at the largest value, because signed overflow is undefined. raised(4, true) is 5 and
// raised(4, false) stays 4.
std::int64_t raised(std::int64_t count, bool by) {
    if (!by || count == std::numeric_limits<std::int64_t>::max()) return count;
    return count + 1;
}

std::string homeDirectory() {
    // An empty HOME counts as unset, and the user database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

StorageManager::StorageManager(std::shared_ptr<SecurityScopedLocationStore> store,
                               std::shared_ptr<BookmarkLedger> ledger, std::shared_ptr<SecurityScopedURLCoding> coding,
                               std::optional<std::string> ownContainer, StorageEnvironment environment)
    : box(std::make_shared<Box>(Box{std::move(store), std::move(coding)})),
      ledger(std::move(ledger)),
      ownContainer(std::move(ownContainer)),
      environment(std::move(environment)) {}

std::optional<std::string> StorageManager::sandboxContainerURL(
    const std::function<const char*(const char*)>& environmentValue) {
    const char* value =
        environmentValue ? environmentValue("APP_SANDBOX_CONTAINER_ID") : std::getenv("APP_SANDBOX_CONTAINER_ID");
    // The variable's presence is what counts; its value is not used. The result is the home folder
    // with a trailing slash.
    if (!value) return std::nullopt;
    std::string home = homeDirectory();
    if (!home.ends_with('/')) home += '/';
    return home;
}

SystemTime StorageManager::now() const {
    return environment.clock ? environment.clock() : std::chrono::system_clock::now();
}

bool StorageManager::isInsideOwnContainer(const std::string& url) const {
    // With no container every path is outside, so refuseUngranted() then depends on isScoped()
    // alone.
    if (!ownContainer) return false;
    const auto container = components(*ownContainer);
    const auto candidate = components(url);
    // Also keeps the loop below within candidate's bounds.
    if (candidate.size() < container.size()) return false;
    // Whole components are compared, so "/data/apple" is not inside "/data/app", as a plain text
    // prefix would have it.
    for (std::size_t i = 0; i < container.size(); ++i)
        if (candidate[i] != container[i]) return false;
    return true;
}

VolumeDescriptor StorageManager::describeVolume(const MountEntry& mount) const {
    VolumeDescriptor descriptor;
    descriptor.mountPath = mount.mountPoint;
    const StorageInfo snapshot = StorageInfo::capture(mount.mountPoint, *environment.files, *environment.volumes);
    // The mount's own values: the probe's answer for the mount point, with the mount table's
    // type and read-only option. None of them when the probe cannot answer.
    std::optional<VolumeValues> resource = environment.volumes->values(mount.mountPoint);
    if (resource) {
        if (!mount.fsType.empty()) resource->fsType = mount.fsType;
        // The mount table can turn read-only on but not off: without the option, the probe's
        // answer stands.
        if (mount.isReadOnly()) resource->isReadOnly = true;
    }
    // Tests whether the probe has an answer, not whether that answer is true: a probed false wins
    // over a true in the snapshot.
    const auto pick = [&](auto VolumeValues::*field, const auto& fallback) {
        return resource && ((*resource).*field) ? (*resource).*field : fallback;
    };
    const std::optional<bool> readOnly = pick(&VolumeValues::isReadOnly, snapshot.volumeIsReadOnly);
    // An unknown read-only state sets no refusal.
    if (readOnly == true) descriptor.writeRefusal = VolumeDescriptor::readOnlyRefusal;
    descriptor.name = pick(&VolumeValues::name, snapshot.volumeName);
    descriptor.filesystemType = pick(&VolumeValues::fsType, snapshot.filesystemType);
    descriptor.isInternal = pick(&VolumeValues::isInternal, snapshot.volumeIsInternal);
    descriptor.isEjectable = pick(&VolumeValues::isEjectable, snapshot.volumeIsEjectable);
    descriptor.space = FreeSpace::fromStorageInfo(snapshot);
    return descriptor;
}

std::vector<VolumeDescriptor> StorageManager::mountedVolumes() const {
    const auto table = environment.mountTable ? environment.mountTable() : readMountTable();
    std::vector<VolumeDescriptor> volumes;
    for (const auto& mount : visibleVolumes(table)) volumes.push_back(describeVolume(mount));
    return volumes;  // visibleVolumes answers in ascending mount-point order
}

// Takes a new snapshot on each call, so freeSpace() and spaceVerdict() can differ from one call to
// the next.
StorageInfo StorageManager::storageInfo(const std::string& url) const {
    return StorageInfo::capture(url, *environment.files, *environment.volumes);
}

FreeSpace StorageManager::freeSpace(const std::string& url) const {
    return FreeSpace::fromStorageInfo(storageInfo(url));
}

SpaceVerdict StorageManager::spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                                          std::uint64_t headroomBytes) const {
    return SpaceVerdict::forStorageInfo(requiredBytes, storageInfo(url), headroomBytes);
}

// Does not go through refuseUngranted(), so the scope is returned whether or not it is scoped. A
// plain path has no bookmark that could be stale, hence the false.
std::shared_ptr<StorageScope> StorageManager::openScopeForURL(const std::string& url) {
    return std::make_shared<StorageScope>(url, box->coding, false);
}

StorageBookmark StorageManager::rememberLocation(const std::string& url, const StorageKey& key) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = box->store->remember(url, key.rawValue);
    } catch (const SecurityScopedBookmarkError& error) {
        throw StorageError::fromBookmarkError(error, key);
    }
    // Written after the store has succeeded, so a failed attempt leaves the ledger alone.
    // Remembering a key again starts its history afresh, with zero counts and no last opening.
    StorageBookmark bookmark{key,          now(),        url, static_cast<std::int64_t>(bytes.size()),
                             std::nullopt, std::nullopt, 0,   0};
    ledger->record(bookmark);
    return bookmark;
}

void StorageManager::refuseUngranted(const std::shared_ptr<StorageScope>& scope) const {
    if (scope->isScoped() || isInsideOwnContainer(scope->url())) return;
    // The scope holds no grant to give back, so it is closed by marking it and not through
    // release().
    scope->markReleasedWithoutStop();
    throw StorageError(StorageError::AccessRefused{scope->url()});
}

std::shared_ptr<StorageScope> StorageManager::resolveBookmark(const StorageKey& key) {
    ResolvedBookmark resolved;
    try {
        resolved = box->store->resolve(key.rawValue);
    } catch (const SecurityScopedBookmarkError& error) {
        throw StorageError::fromBookmarkError(error, key);
    }
    auto scope = std::make_shared<StorageScope>(resolved.url, box->coding, resolved.isStale);
    // Comes before the ledger update, so a refused opening does not count as a resolution.
    refuseUngranted(scope);
    // A key without a readable record still opens; its history is just not updated. For counts of
    // 4 openings and 1 stale, a stale opening stores 5 and 2.
    if (auto record = ledger->bookmark(key)) {
        record->lastResolvedPath = resolved.url;
        record->lastResolvedAt = now();
        record->resolveCount = raised(record->resolveCount, true);
        record->staleRewriteCount = raised(record->staleRewriteCount, resolved.isStale);
        ledger->record(*record);
    }
    return scope;
}

std::optional<StorageBookmark> StorageManager::bookmark(const StorageKey& key) const { return ledger->bookmark(key); }

void StorageManager::forgetLocation(const StorageKey& key) {
    // The store goes first: if it throws, the ledger still lists the key and forgetting can be
    // tried again.
    box->store->forget(key.rawValue);
    ledger->remove(key);
}

std::vector<StorageKey> StorageManager::rememberedKeys() const { return ledger->allKeys(); }

std::vector<std::uint8_t> StorageManager::makeBookmarkData(const std::string& url) {
    try {
        return box->coding->bookmarkData(url);
    } catch (const std::exception& error) {
        throw StorageError(StorageError::BookmarkCreationFailed{url, error.what()});
    }
}

ResolvedStorageBookmark StorageManager::openScopeForBookmarkData(const std::vector<std::uint8_t>& bookmark) {
    ResolvedBookmark resolved;
    try {
        resolved = box->coding->resolve(bookmark);
    } catch (const std::exception& error) {
        throw StorageError(StorageError::BookmarkDataUnresolvable{error.what()});
    }
    auto scope = std::make_shared<StorageScope>(resolved.url, box->coding, resolved.isStale);
    refuseUngranted(scope);
    // A fresh bookmark hands the caller's own bytes back. The flag is true when the bytes are new
    // and should replace the saved ones.
    if (!resolved.isStale) return ResolvedStorageBookmark{scope, bookmark, false};
    try {
        // The new bookmark is made while the scope is open, from the URL it resolved to.
        return ResolvedStorageBookmark{scope, box->coding->bookmarkData(scope->url()), true};
    } catch (const std::exception& error) {
        // The caller will not receive this scope, so its access is given back before the error is
        // thrown.
        scope->release();
        throw StorageError(StorageError::BookmarkRefreshFailed{scope->url(), error.what()});
    }
}

}  // namespace corvane
