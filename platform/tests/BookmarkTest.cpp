/*
 * Checks that a folder bookmark survives its byte form, that damaged bytes are refused, and that
 * resolving one tells the same folder from another at its path. Most resolution tests hand a
 * FakeIdentityProbe to resolveBookmark and so choose the device, inode, volume UUID and birth time
 * it sees. The last test makes, encodes, decodes and resolves a bookmark of a real folder with the
 * system probe.
 */
#include "platform/bookmarks/Bookmark.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace corvane {
namespace {

// Answers from a map in place of the disk. A path that is not in the map fails like a system
// lookup, with errno set to ENOENT.
class FakeIdentityProbe : public VolumeIdentityProbe {
public:
    std::map<std::string, FileIdentity> items;
    std::optional<FileIdentity> identify(const std::string& path) const override {
        auto it = items.find(path);
        if (it == items.end()) {
            errno = ENOENT;
            return std::nullopt;
        }
        return it->second;
    }
};

// Leaves the birth time as FileIdentity sets it; a test that needs one assigns it afterwards.
FileIdentity folder(std::uint64_t device, std::uint64_t inode, std::optional<VolumeUUID> uuid) {
    FileIdentity identity;
    identity.device = device;
    identity.inode = inode;
    identity.volumeUUID = uuid;
    identity.isDirectory = true;
    return identity;
}

const VolumeUUID kVolumeA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const VolumeUUID kVolumeB = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

TEST(BookmarkTest, RoundTripsThroughBytes) {
    for (const auto& uuid : {std::optional<VolumeUUID>(kVolumeA), std::optional<VolumeUUID>()}) {
        // The device number does not fit in 32 bits, so a field stored too narrowly would break
        // the equality.
        BookmarkRecord record{"/models/my folder", 0x1234'5678'9ABCull, 42, uuid, 1700000000123456789LL};
        EXPECT_EQ(decodeBookmark(encodeBookmark(record)), record);
    }
}

TEST(BookmarkTest, RejectsDamagedBytes) {
    const auto good = encodeBookmark(BookmarkRecord{"/m", 1, 2, kVolumeA, std::nullopt});
    std::vector<std::vector<std::uint8_t>> bad;
    bad.push_back({});
    bad.push_back(std::vector<std::uint8_t>(good.begin(), good.end() - 1));  // truncated path
    auto wrongMagic = good;
    wrongMagic[0] = 'X';
    bad.push_back(wrongMagic);
    auto wrongVersion = good;
    wrongVersion[8] = 2;
    bad.push_back(wrongVersion);
    auto wrongFlags = good;
    wrongFlags[12] = 8;
    bad.push_back(wrongFlags);
    auto hugeLength = good;
    // The sum steps over the fixed fields to offset 56, where the path length starts, and the 3
    // picks its fourth byte. The length then claims far more than the two bytes of "/m" that
    // follow.
    hugeLength[8 + 4 + 4 + 8 + 8 + 16 + 8 + 3] = 0x7F;
    bad.push_back(hugeLength);
    auto relative = good;
    // Turns the path "/m" into "mx": the length still fits, so the missing leading slash is the
    // sole reason to refuse it.
    relative.back() = 'x';
    relative[relative.size() - 2] = 'm';
    bad.push_back(relative);
    for (const auto& bytes : bad) EXPECT_THROW(decodeBookmark(bytes), BookmarkError);
}

TEST(BookmarkTest, ResolutionTellsSameStaleAndDifferentFolders) {
    struct Case {
        const char* what;
        std::optional<FileIdentity> now;
        bool throws;
        bool stale;
    };
    // The cases vary one identity against this record. Device 200 with the same inode and UUID
    // still resolves, but as stale; a different inode or UUID at the path must throw.
    const BookmarkRecord record{"/Volumes/models", 100, 7, kVolumeA, std::nullopt};
    const Case cases[] = {
        {"unchanged", folder(100, 7, kVolumeA), false, false},
        {"remounted with a new device number", folder(200, 7, kVolumeA), false, true},
        {"another folder at the path", folder(100, 8, kVolumeA), true, false},
        {"another volume at the path", folder(200, 7, kVolumeB), true, false},
        {"nothing at the path", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        FakeIdentityProbe probe;
        if (c.now) probe.items[record.path] = *c.now;
        if (c.throws) {
            EXPECT_THROW(resolveBookmark(record, probe), BookmarkError) << c.what;
        } else {
            auto resolution = resolveBookmark(record, probe);
            EXPECT_EQ(resolution.path, record.path) << c.what;
            EXPECT_EQ(resolution.isStale, c.stale) << c.what;
        }
    }
}

TEST(BookmarkTest, WithoutVolumeUuidsADeviceChangeIsNotTrusted) {
    const BookmarkRecord record{"/mnt/tmp", 100, 7, std::nullopt, std::nullopt};
    FakeIdentityProbe probe;
    // The inode matches, but the device went from 100 to 101 and neither side has a UUID to show
    // that it is still the same volume.
    probe.items[record.path] = folder(101, 7, std::nullopt);
    EXPECT_THROW(resolveBookmark(record, probe), BookmarkError);
}

TEST(BookmarkTest, ARecreatedFolderWithTheSameInodeIsNotTheBookmarkedOne) {
    BookmarkRecord record{"/data/models", 100, 7, kVolumeA, 1000};
    FakeIdentityProbe probe;
    FileIdentity now = folder(100, 7, kVolumeA);
    // Device, inode and UUID all match, so the birth time, 2000 against 1000, is what gives the
    // new folder away. File systems may hand a freed inode number to the next folder.
    now.birthTimeNs = 2000;
    probe.items[record.path] = now;
    EXPECT_THROW(resolveBookmark(record, probe), BookmarkError);
}

TEST(BookmarkTest, RealFolderResolvesToItself) {
    char pattern[] = "/tmp/corvane-bookmark-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = pattern;
    auto record = makeBookmark(path, systemVolumeIdentityProbe());
    auto resolution = resolveBookmark(decodeBookmark(encodeBookmark(record)), systemVolumeIdentityProbe());
    EXPECT_EQ(resolution.path, path);
    EXPECT_FALSE(resolution.isStale);
    ::rmdir(path.c_str());
    ::mkdir(path.c_str(), 0700);  // a new folder at the same path is not the bookmarked one
    EXPECT_THROW(resolveBookmark(record, systemVolumeIdentityProbe()), BookmarkError);
    ::rmdir(path.c_str());
    EXPECT_THROW(makeBookmark(path, systemVolumeIdentityProbe()), BookmarkError);
    EXPECT_THROW(makeBookmark("relative/path", systemVolumeIdentityProbe()), BookmarkError);
}

}  // namespace
}  // namespace corvane
