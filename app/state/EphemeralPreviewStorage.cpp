/*
 * Answers questions about space and volumes through an inner StorageManager and turns down
 * everything that would open or remember a folder. Only storageInfo, freeSpace and spaceVerdict
 * forward to that manager; the other overrides answer on their own, with an empty result or a
 * StorageError. Nothing is ever remembered, so the bookmark calls agree with each other in any
 * order.
 */
#include "app/state/EphemeralPreviewStorage.hpp"

#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"

namespace corvane {

EphemeralPreviewStorage::EphemeralPreviewStorage(std::shared_ptr<UserDefaults> defaults) {
    // One coding object is shared by the location store and the manager, so both encode and
    // resolve locations the same way.
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    readOnly_ = std::make_shared<StorageManager>(
        std::make_shared<SecurityScopedLocationStore>(
            coding, std::make_shared<UserDefaultsBookmarkPersistence>(std::move(defaults), "corvane.kit.location.")),
        std::make_shared<InMemoryBookmarkLedger>(), coding, StorageManager::sandboxContainerURL());
}

std::vector<VolumeDescriptor> EphemeralPreviewStorage::mountedVolumes() const { return {}; }

StorageInfo EphemeralPreviewStorage::storageInfo(const std::string& url) const { return readOnly_->storageInfo(url); }

FreeSpace EphemeralPreviewStorage::freeSpace(const std::string& url) const { return readOnly_->freeSpace(url); }

SpaceVerdict EphemeralPreviewStorage::spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                                                   std::uint64_t headroomBytes) const {
    return readOnly_->spaceVerdict(requiredBytes, url, headroomBytes);
}

// Refusal is a throw, not a null scope, so a caller has to handle StorageError here.
std::shared_ptr<StorageScope> EphemeralPreviewStorage::openScopeForURL(const std::string& url) {
    throw StorageError(StorageError::AccessRefused{url});
}

// Throws before anything is recorded, which is what keeps rememberedKeys empty.
StorageBookmark EphemeralPreviewStorage::rememberLocation(const std::string& url, const StorageKey&) {
    throw StorageError(StorageError::AccessRefused{url});
}

std::shared_ptr<StorageScope> EphemeralPreviewStorage::resolveBookmark(const StorageKey& key) {
    throw StorageError(StorageError::NoBookmark{key});
}

// Asking whether a bookmark exists is no error and gets nullopt, while resolveBookmark throws for
// the same key.
std::optional<StorageBookmark> EphemeralPreviewStorage::bookmark(const StorageKey&) const { return std::nullopt; }

// There is never anything to forget, and callers may still clean up a key without an error.
void EphemeralPreviewStorage::forgetLocation(const StorageKey&) {}

std::vector<StorageKey> EphemeralPreviewStorage::rememberedKeys() const { return {}; }

std::vector<std::uint8_t> EphemeralPreviewStorage::makeBookmarkData(const std::string& url) {
    throw StorageError(StorageError::BookmarkCreationFailed{url, std::string(bookmarkCreationReason)});
}

ResolvedStorageBookmark EphemeralPreviewStorage::openScopeForBookmarkData(const std::vector<std::uint8_t>&) {
    throw StorageError(StorageError::BookmarkDataUnresolvable{std::string(rawBookmarkReason)});
}

}  // namespace corvane
