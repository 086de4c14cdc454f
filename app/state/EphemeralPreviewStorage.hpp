// The storage of a refused launch: it reads volume facts through a real storage manager but
// remembers nothing, lists no volumes and refuses every folder and bookmark request.
#pragma once

#include <memory>

#include "platform/defaults/UserDefaults.hpp"
#include "storage-locations/manager/StorageManager.hpp"

namespace corvane {

class EphemeralPreviewStorage final : public StorageManaging {
public:
    static constexpr std::string_view bookmarkCreationReason = "ephemeral storage is non-persistent";
    static constexpr std::string_view rawBookmarkReason =
        "this storage provider does not support raw bookmark resolution";

    // The read-only manager keeps its bookmarks under "corvane.kit.location." of `defaults` (which a
    // refused launch gives in memory) and its ledger in memory; none of the requests below uses it
    // beyond the volume facts.
    explicit EphemeralPreviewStorage(std::shared_ptr<UserDefaults> defaults);

    const StorageManager& readOnly() const noexcept { return *readOnly_; }

    // No volumes listed.
    std::vector<VolumeDescriptor> mountedVolumes() const override;
    // The real facts of the volume holding the path.
    StorageInfo storageInfo(const std::string& url) const override;
    FreeSpace freeSpace(const std::string& url) const override;
    SpaceVerdict spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                              std::uint64_t headroomBytes) const override;
    // Refused: accessRefused with the path.
    std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) override;
    StorageBookmark rememberLocation(const std::string& url, const StorageKey& key) override;
    // Refused: noBookmark with the key.
    std::shared_ptr<StorageScope> resolveBookmark(const StorageKey& key) override;
    std::optional<StorageBookmark> bookmark(const StorageKey& key) const override;
    // Does nothing.
    void forgetLocation(const StorageKey& key) override;
    std::vector<StorageKey> rememberedKeys() const override;
    // Refused: bookmarkCreationFailed with the path and the non-persistent reason.
    std::vector<std::uint8_t> makeBookmarkData(const std::string& url) override;
    // Refused: bookmarkDataUnresolvable.
    ResolvedStorageBookmark openScopeForBookmarkData(const std::vector<std::uint8_t>& bookmark) override;

private:
    std::shared_ptr<StorageManager> readOnly_;
};

}  // namespace corvane
