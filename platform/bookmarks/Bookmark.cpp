/*
 * Records which folder sits at a path and later checks that the same one is still there.
 * makeBookmark takes the identity from the probe, encodeBookmark and decodeBookmark carry the
 * record through a fixed-size header followed by the path, and resolveBookmark probes the path
 * again and compares. Encoder and decoder agree on the layout only by their order of writes and
 * offsets, so a changed field must be changed in both and in kFixedSize.
 */
#include "platform/bookmarks/Bookmark.hpp"

#include <cerrno>
#include <cstring>

namespace corvane {
namespace {

constexpr char kMagic[8] = {'C', 'R', 'V', 'N', 'B', 'M', 'K', '1'};
constexpr std::uint32_t kVersion = 1;
// The header adds up to 60 bytes, so a bookmark for "/a" is 62 bytes long.
constexpr std::size_t kFixedSize = 8 + 4 + 4 + 8 + 8 + 16 + 8 + 4;
constexpr std::uint32_t kMaxPathBytes = 64 * 1024;

void putLE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    // Lowest byte first on any host: 258 in 4 bytes becomes 2, 1, 0, 0. Bits above the given width
    // are dropped.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getLE(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    // Widened before the shift, because a byte promoted to int could not be shifted by 32 bits or
    // more.
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
}

std::string describeErrno(const std::string& path, int error) { return "'" + path + "': " + std::strerror(error); }

}  // namespace

std::vector<std::uint8_t> encodeBookmark(const BookmarkRecord& record) {
    std::vector<std::uint8_t> out(kMagic, kMagic + 8);
    putLE(out, kVersion, 4);
    putLE(out, (record.volumeUUID ? 1u : 0u) | (record.birthTimeNs ? 2u : 0u), 4);
    putLE(out, record.device, 8);
    putLE(out, record.inode, 8);
    // An absent UUID or birth time is still written, as zeros, to keep the later fields at fixed
    // offsets. Only the flags tell it from a real zero.
    VolumeUUID uuid = record.volumeUUID.value_or(VolumeUUID{});
    out.insert(out.end(), uuid.begin(), uuid.end());
    putLE(out, static_cast<std::uint64_t>(record.birthTimeNs.value_or(0)), 8);
    putLE(out, record.path.size(), 4);
    out.insert(out.end(), record.path.begin(), record.path.end());
    return out;
}

BookmarkRecord decodeBookmark(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < kFixedSize || std::memcmp(bytes.data(), kMagic, 8) != 0)
        throw BookmarkError("the bookmark data is not a folder bookmark");
    // Offsets from p are 8 less than those in the data, as the magic is skipped.
    const std::uint8_t* p = bytes.data() + 8;
    if (getLE(p, 4) != kVersion) throw BookmarkError("the bookmark data has an unsupported version");
    const std::uint64_t flags = getLE(p + 4, 4);
    if (flags > 3) throw BookmarkError("the bookmark data has unknown flags");
    BookmarkRecord record;
    record.device = getLE(p + 8, 8);
    record.inode = getLE(p + 16, 8);
    if (flags & 1) {
        VolumeUUID uuid;
        std::memcpy(uuid.data(), p + 24, 16);
        record.volumeUUID = uuid;
    }
    if (flags & 2) record.birthTimeNs = static_cast<std::int64_t>(getLE(p + 40, 8));
    const std::uint64_t pathBytes = getLE(p + 48, 4);
    // The subtraction cannot wrap, since the size was checked against kFixedSize above. Requiring
    // equality refuses trailing bytes as well as missing ones.
    if (pathBytes == 0 || pathBytes > kMaxPathBytes || bytes.size() - kFixedSize != pathBytes)
        throw BookmarkError("the bookmark data is truncated or has a bad path length");
    record.path.assign(reinterpret_cast<const char*>(bytes.data() + kFixedSize), pathBytes);
    // front() relies on the length check above having ruled out an empty path.
    if (record.path.front() != '/' || record.path.find('\0') != std::string::npos)
        throw BookmarkError("the bookmark data holds no absolute path");
    return record;
}

BookmarkRecord makeBookmark(const std::string& path, const VolumeIdentityProbe& probe) {
    if (path.empty() || path.front() != '/') throw BookmarkError("'" + path + "' is not an absolute path");
    // Cleared so that an error left by an earlier call is not reported; if the probe fails without
    // setting errno, ENOENT stands in.
    errno = 0;
    auto identity = probe.identify(path);
    if (!identity) throw BookmarkError(describeErrno(path, errno ? errno : ENOENT));
    return BookmarkRecord{path, identity->device, identity->inode, identity->volumeUUID, identity->birthTimeNs};
}

BookmarkResolution resolveBookmark(const BookmarkRecord& record, const VolumeIdentityProbe& probe) {
    errno = 0;
    auto identity = probe.identify(record.path);
    if (!identity) throw BookmarkError(describeErrno(record.path, errno ? errno : ENOENT));
    const bool volumeKnown = record.volumeUUID && identity->volumeUUID;
    // With a UUID on both sides the device number is not consulted. Otherwise the device numbers
    // must match, so such a bookmark can resolve but never as stale.
    const bool sameVolume =
        volumeKnown ? *record.volumeUUID == *identity->volumeUUID : record.device == identity->device;
    // File systems may reuse an inode number after a deletion; a different birth time then gives
    // the new folder away. If either side lacks the time, it is not held against the match.
    const bool reborn = record.birthTimeNs && identity->birthTimeNs && *record.birthTimeNs != *identity->birthTimeNs;
    if (identity->inode != record.inode || !sameVolume || reborn)
        throw BookmarkError("a different item is now at '" + record.path + "'");
    // Same folder on the same volume; a new device number means the volume was remounted.
    return BookmarkResolution{record.path, identity->device != record.device};
}

}  // namespace corvane
