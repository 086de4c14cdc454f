// The production storage manager: remembers folders through the security-scoped location store,
// opens them again as scopes, keeps the bookmark ledger's history, and answers the volume
// questions from the mount table and path snapshots. Copies share one box; it holds no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model-folders/SecurityScopedLocationStore.hpp"
#include "platform/files/FileFacts.hpp"
#include "platform/volumes/MountTable.hpp"
#include "platform/volumes/VolumeProbe.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManaging.hpp"

namespace corvane {

// What the manager asks of the machine; tests substitute each part.
struct StorageEnvironment {
    const FileFacts* files = &systemFileFacts();
    const VolumeProbe* volumes = &systemVolumeProbe();
    std::function<std::vector<MountEntry>()> mountTable;  // empty: this process's mount table
    std::function<SystemTime()> clock;                    // empty: the system clock
};

class StorageManager final : public StorageManaging {
public:
    StorageManager(std::shared_ptr<SecurityScopedLocationStore> store, std::shared_ptr<BookmarkLedger> ledger,
                   std::shared_ptr<SecurityScopedURLCoding> coding, std::optional<std::string> ownContainer,
                   StorageEnvironment environment = {});

    // The home folder when the process runs in a sandbox container ("APP_SANDBOX_CONTAINER_ID" is
    // set, to anything); else none. The lookups are injectable for tests.
    static std::optional<std::string> sandboxContainerURL(
        const std::function<const char*(const char*)>& environmentValue = nullptr);

    std::vector<VolumeDescriptor> mountedVolumes() const override;
    StorageInfo storageInfo(const std::string& url) const override;
    FreeSpace freeSpace(const std::string& url) const override;
    SpaceVerdict spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                              std::uint64_t headroomBytes) const override;
    std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) override;
    StorageBookmark rememberLocation(const std::string& url, const StorageKey& key) override;
    std::shared_ptr<StorageScope> resolveBookmark(const StorageKey& key) override;
    std::optional<StorageBookmark> bookmark(const StorageKey& key) const override;
    void forgetLocation(const StorageKey& key) override;
    std::vector<StorageKey> rememberedKeys() const override;
    std::vector<std::uint8_t> makeBookmarkData(const std::string& url) override;
    ResolvedStorageBookmark openScopeForBookmarkData(const std::vector<std::uint8_t>& bookmark) override;

    // After resolving links and standardising both, the URL's components begin with all of the
    // container's (component by component: /a/bc is not inside /a/b).
    bool isInsideOwnContainer(const std::string& url) const;
    // One mounted volume: the mount's own facts, falling back to a snapshot of its path.
    VolumeDescriptor describeVolume(const MountEntry& mount) const;

private:
    struct Box {
        std::shared_ptr<SecurityScopedLocationStore> store;
        std::shared_ptr<SecurityScopedURLCoding> coding;
    };
    SystemTime now() const;
    // A scope that was not granted outside the own container is released and refused.
    void refuseUngranted(const std::shared_ptr<StorageScope>& scope) const;

    std::shared_ptr<Box> box;
    std::shared_ptr<BookmarkLedger> ledger;
    std::optional<std::string> ownContainer;
    StorageEnvironment environment;
};

}  // namespace corvane
