// Persistent folder bookmarks: a folder's path with its identity (device, inode, volume
// UUID), as bytes that survive restarts. Resolving checks that the same folder is still at
// the path: a remount of the same volume (new device number) is stale and renewed, while a
// different folder at the path, or none, fails; a bookmark is never re-pointed at whatever
// now sits at the path (an empty mount point must not receive a model's files).
#pragma once

#include "platform/volumes/VolumeIdentity.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

// A bookmark failure; what() is the platform-level reason.
class BookmarkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BookmarkRecord {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<VolumeUUID> volumeUUID;
    std::optional<std::int64_t> birthTimeNs;

    bool operator==(const BookmarkRecord&) const = default;
};

struct BookmarkResolution {
    std::string path;
    bool isStale = false;
};

// Bytes: "CRVNBMK1", then little-endian u32 version (1), u32 flags (bit 0: UUID present,
// bit 1: birth time present), u64 device, u64 inode, 16 UUID bytes, i64 birth time in
// nanoseconds, u32 path length and the path.
std::vector<std::uint8_t> encodeBookmark(const BookmarkRecord& record);
// Throws BookmarkError for bytes that are not such a bookmark.
BookmarkRecord decodeBookmark(const std::vector<std::uint8_t>& bytes);

// Records the folder at an absolute path. Throws BookmarkError when it cannot be examined.
BookmarkRecord makeBookmark(const std::string& path, const VolumeIdentityProbe& probe);
// Throws BookmarkError when no folder, or a different one, is at the recorded path.
BookmarkResolution resolveBookmark(const BookmarkRecord& record, const VolumeIdentityProbe& probe);

}  // namespace corvane
