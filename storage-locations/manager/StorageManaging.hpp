// The one door to folders the user chose and to the volume questions: the seam every caller uses,
// with a refusal default for providers that cannot resolve raw bookmark bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage-locations/ledger/StorageBookmark.hpp"
#include "storage-locations/manager/StorageError.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "storage-locations/space/FreeSpace.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"

namespace corvane {

struct ResolvedStorageBookmark {
    std::shared_ptr<StorageScope> scope;
    // The bytes to keep from now on: renewed when the given ones were stale, else the given ones.
    std::vector<std::uint8_t> bookmarkData;
    bool wasStale = false;
};

class StorageManaging {
public:
    virtual ~StorageManaging() = default;

    virtual std::vector<VolumeDescriptor> mountedVolumes() const = 0;
    virtual StorageInfo storageInfo(const std::string& url) const = 0;
    virtual FreeSpace freeSpace(const std::string& url) const = 0;
    virtual SpaceVerdict spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                                      std::uint64_t headroomBytes) const = 0;
    // Never fails; the scope is unscoped when access was not granted.
    virtual std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) = 0;
    // Throws StorageError.
    virtual StorageBookmark rememberLocation(const std::string& url, const StorageKey& key) = 0;
    // Throws StorageError; the caller owns the opened scope and releases it.
    virtual std::shared_ptr<StorageScope> resolveBookmark(const StorageKey& key) = 0;
    virtual std::optional<StorageBookmark> bookmark(const StorageKey& key) const = 0;
    virtual void forgetLocation(const StorageKey& key) = 0;
    virtual std::vector<StorageKey> rememberedKeys() const = 0;
    // Throws StorageError.
    virtual std::vector<std::uint8_t> makeBookmarkData(const std::string& url) = 0;
    // Throws StorageError; by default bookmarkDataUnresolvable.
    virtual ResolvedStorageBookmark openScopeForBookmarkData(const std::vector<std::uint8_t>& bookmark);
};

}  // namespace corvane
