/*
 * Stands in for the storage service by treating a bookmark as the bytes of a path. Scopes are
 * opened over a URL or over bookmark data, and both ways record them in one list that tests read
 * back. The switches and the table of moved folders share one mutex with that list, so tests can
 * change them while a manager runs on other threads.
 */
#include "downloads/testing/FakeDownloadStorage.hpp"

namespace corvane {

namespace {

// Grants access to any URL and turns paths into bytes and back, so test scopes need no platform
// permission.
class OpenCoding final : public SecurityScopedURLCoding {
public:
    std::vector<std::uint8_t> bookmarkData(const std::string& url) override {
        return std::vector<std::uint8_t>(url.begin(), url.end());
    }
    ResolvedBookmark resolve(const std::vector<std::uint8_t>& bookmark) override {
        return ResolvedBookmark{std::string(bookmark.begin(), bookmark.end()), false};
    }
    bool startAccessing(const std::string&) override { return true; }
    void stopAccessing(const std::string&) override {}
};

}  // namespace

std::shared_ptr<StorageScope> makeTestScope(const std::string& folder) {
    return std::make_shared<StorageScope>(folder, std::make_shared<OpenCoding>());
}

StorageInfo FakeDownloadStorage::storageInfo(const std::string& url) const {
    StorageInfo info = StorageInfo::capture(url);
    std::lock_guard guard(lock_);
    // A stated figure replaces both available-byte fields and marks the volume writable, while the
    // other facts stay real. freeSpace and spaceVerdict build on this result, so they follow the
    // stated figure too.
    if (availableBytes_) {
        info.volumeAvailableBytes = availableBytes_;
        info.volumeAvailableBytesForImportantUsage = availableBytes_;
        info.volumeIsReadOnly = false;
    }
    return info;
}

FreeSpace FakeDownloadStorage::freeSpace(const std::string& url) const {
    return FreeSpace::fromStorageInfo(storageInfo(url));
}

SpaceVerdict FakeDownloadStorage::spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                                               std::uint64_t headroomBytes) const {
    return SpaceVerdict::forStorageInfo(requiredBytes, storageInfo(url), headroomBytes);
}

std::shared_ptr<StorageScope> FakeDownloadStorage::openScopeForURL(const std::string& url) {
    auto scope = makeTestScope(url);
    std::lock_guard guard(lock_);
    opened_.push_back(scope);
    return scope;
}

StorageBookmark FakeDownloadStorage::rememberLocation(const std::string& url, const StorageKey&) {
    // Keyed bookmarks are not supported here: remembering and resolving both throw, whatever the
    // switches say.
    throw StorageError(StorageError::BookmarkCreationFailed{url, "not kept by the test storage"});
}

std::shared_ptr<StorageScope> FakeDownloadStorage::resolveBookmark(const StorageKey& key) {
    throw StorageError(StorageError::NoBookmark{key});
}

std::vector<std::uint8_t> FakeDownloadStorage::makeBookmarkData(const std::string& url) {
    std::lock_guard guard(lock_);
    // The switch is read at each call, so bookmarks made earlier are unaffected and can still be
    // resolved.
    if (failCreation_) throw StorageError(StorageError::BookmarkCreationFailed{url, "the test storage refused"});
    return std::vector<std::uint8_t>(url.begin(), url.end());
}

ResolvedStorageBookmark FakeDownloadStorage::openScopeForBookmarkData(const std::vector<std::uint8_t>& bookmark) {
    std::string folder(bookmark.begin(), bookmark.end());
    bool released = false;
    {
        std::lock_guard guard(lock_);
        if (failResolution_) {
            throw StorageError(StorageError::BookmarkDataUnresolvable{"the test storage cannot resolve it"});
        }
        // Only one step is followed: with a moved to b and b moved to c, a bookmark of a opens b.
        if (const auto found = moved_.find(folder); found != moved_.end()) folder = found->second;
        released = releasedScopes_;
    }
    auto scope = makeTestScope(folder);
    // The flag was copied under the lock, so the scope is built and released without holding it.
    // The mutex is not recursive, which is why the inner block ends before the lock is taken
    // again.
    if (released) scope->release();
    std::lock_guard guard(lock_);
    opened_.push_back(scope);
    // The caller gets its own bookmark bytes back, so after a move they still spell the old path.
    return ResolvedStorageBookmark{scope, bookmark, false};
}

void FakeDownloadStorage::moveBookmark(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock_);
    // A second move of the same folder replaces the first.
    moved_[from] = to;
}

void FakeDownloadStorage::failBookmarkResolution(bool fail) {
    std::lock_guard guard(lock_);
    failResolution_ = fail;
}

void FakeDownloadStorage::failBookmarkCreation(bool fail) {
    std::lock_guard guard(lock_);
    failCreation_ = fail;
}

void FakeDownloadStorage::handOutReleasedScopes(bool released) {
    std::lock_guard guard(lock_);
    releasedScopes_ = released;
}

void FakeDownloadStorage::setAvailableBytes(std::optional<std::int64_t> bytes) {
    std::lock_guard guard(lock_);
    availableBytes_ = bytes;
}

std::vector<std::shared_ptr<StorageScope>> FakeDownloadStorage::openedScopes() const {
    std::lock_guard guard(lock_);
    // The list is a copy, but its scopes are the shared objects, so their later releases show
    // through it.
    return opened_;
}

}  // namespace corvane
