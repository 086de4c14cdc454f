// A storage service for download tests: bookmarks are the folder's path bytes and resolve to the
// same folder unless a test moves them or makes them fail; space verdicts come from the folder's
// real facts unless a test states the available bytes; scopes count their releases.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage-locations/manager/StorageManaging.hpp"

namespace corvane {

class FakeDownloadStorage final : public StorageManaging {
public:
    std::vector<VolumeDescriptor> mountedVolumes() const override { return {}; }
    StorageInfo storageInfo(const std::string& url) const override;
    FreeSpace freeSpace(const std::string& url) const override;
    SpaceVerdict spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                              std::uint64_t headroomBytes) const override;
    std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) override;
    StorageBookmark rememberLocation(const std::string& url, const StorageKey& key) override;
    std::shared_ptr<StorageScope> resolveBookmark(const StorageKey& key) override;
    std::optional<StorageBookmark> bookmark(const StorageKey&) const override { return std::nullopt; }
    void forgetLocation(const StorageKey&) override {}
    std::vector<StorageKey> rememberedKeys() const override { return {}; }
    std::vector<std::uint8_t> makeBookmarkData(const std::string& url) override;
    ResolvedStorageBookmark openScopeForBookmarkData(const std::vector<std::uint8_t>& bookmark) override;

    // A bookmark of `from` now resolves to `to` (the folder was moved).
    void moveBookmark(const std::string& from, const std::string& to);
    void failBookmarkResolution(bool fail);
    void failBookmarkCreation(bool fail);
    // Opened scopes come back already released.
    void handOutReleasedScopes(bool released);
    // The available bytes every volume reports from now on (absent: the real figure).
    void setAvailableBytes(std::optional<std::int64_t> bytes);

    // Every scope this service opened, in order.
    std::vector<std::shared_ptr<StorageScope>> openedScopes() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string> moved_;
    bool failResolution_ = false;
    bool failCreation_ = false;
    bool releasedScopes_ = false;
    std::optional<std::int64_t> availableBytes_;
    std::vector<std::shared_ptr<StorageScope>> opened_;
};

// A scope over `folder` as the application's picker hands one over.
std::shared_ptr<StorageScope> makeTestScope(const std::string& folder);

}  // namespace corvane
