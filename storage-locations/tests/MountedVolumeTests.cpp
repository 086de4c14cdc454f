/*
 * Checks how the storage manager lists mounted volumes and answers questions about free space. The
 * fixture hands it a scripted probe, fixed file facts and a mount table, so the results depend on
 * nothing from the real machine. Tests fill in the table and the probe's answers, then build a
 * manager and compare what it reports. The last test covers the JSON form of one volume.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/manager/StorageManager.hpp"

namespace corvane {
namespace {

// Gives the same answer for every path and allows reading and writing, so a refusal in these tests
// can come only from the volume's values or its mount options.
class NoFiles : public FileFacts {
public:
    FileStatus status(const std::string&) const override { return FileStatus{true, true, std::nullopt}; }
    bool isReadable(const std::string&) const override { return true; }
    bool isWritable(const std::string&) const override { return true; }
};

// The map is public so that a test can change an answer between two calls on the same manager. A
// path without an entry acts as a volume whose values cannot be read.
class ScriptedVolumes : public VolumeProbe {
public:
    std::map<std::string, VolumeValues> answers;
    std::optional<VolumeValues> values(const std::string& path) const override {
        const auto found = answers.find(path);
        if (found == answers.end()) return std::nullopt;
        return found->second;
    }
};

// One flag drives three values: a volume that is not internal is both removable and ejectable. The
// 400 available bytes are the figure that the space checks below work from.
VolumeValues volume(std::string name, std::string mountPath, std::string type, bool readOnly, bool internal) {
    VolumeValues values;
    values.name = std::move(name);
    values.mountPath = std::move(mountPath);
    values.fsType = std::move(type);
    values.totalBytes = 1000;
    values.availableBytes = 400;
    values.isInternal = internal;
    values.isRemovable = !internal;
    values.isEjectable = !internal;
    values.isReadOnly = readOnly;
    return values;
}

MountEntry mountedVolumeMount(std::uint64_t id, std::string point, std::string type, std::string options = "rw") {
    MountEntry entry;
    entry.mountId = id;
    entry.mountPoint = std::move(point);
    entry.fsType = std::move(type);
    entry.options = std::move(options);
    return entry;
}

// The environment holds plain pointers to files and probe, and the mount table function captures
// this, so a manager must not outlive the fixture. The table is read when that function is called,
// not when the manager is built.
struct Volumes : ::testing::Test {
    NoFiles files;
    ScriptedVolumes probe;
    std::vector<MountEntry> table;

    StorageManager manager() {
        StorageEnvironment environment;
        environment.files = &files;
        environment.volumes = &probe;
        environment.mountTable = [this] { return table; };
        auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
        return StorageManager(
            std::make_shared<SecurityScopedLocationStore>(coding, std::make_shared<InMemoryBookmarkPersistence>()),
            std::make_shared<InMemoryBookmarkLedger>(), coding, std::nullopt, environment);
    }
};

// The table is out of order on purpose: the result is sorted by mount path, and the proc mount is
// left out, which makes three volumes of four entries. Names come from the probe, so /media/me/A
// is called "Archive".
TEST_F(Volumes, ListedInMountPathOrderWithTheirFactsAndRefusals) {
    probe.answers["/"] = volume("root", "/", "ext4", false, true);
    probe.answers["/media/me/B"] = volume("B", "/media/me/B", "exfat", false, false);
    probe.answers["/media/me/A"] = volume("Archive", "/media/me/A", "iso9660", true, false);
    table = {mountedVolumeMount(3, "/media/me/B", "exfat"), mountedVolumeMount(1, "/", "ext4"),
             mountedVolumeMount(2, "/media/me/A", "iso9660", "ro"), mountedVolumeMount(4, "/proc", "proc")};
    const auto volumes = manager().mountedVolumes();
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].mountPath, "/");
    EXPECT_EQ(volumes[1].mountPath, "/media/me/A");
    EXPECT_EQ(volumes[2].mountPath, "/media/me/B");
    EXPECT_EQ(volumes[1].name, "Archive");
    EXPECT_EQ(volumes[1].filesystemType, "iso9660");
    EXPECT_EQ(volumes[1].writeRefusal, "the volume is mounted read-only.");
    EXPECT_FALSE(volumes[1].isWritable());
    EXPECT_TRUE(volumes[2].isWritable());
    EXPECT_EQ(volumes[2].isEjectable, true);
    EXPECT_EQ(volumes[2].space.dependableBytes, 400);
    EXPECT_FALSE(volumes[2].space.isFixedInternal());
    EXPECT_TRUE(volumes[0].space.isFixedInternal());
}

// Either source can refuse writing. Here the probe says writable, and the "ro" within the longer
// option list "ro,noatime" decides.
TEST_F(Volumes, AReadOnlyMountOptionRefusesWritesEvenWhenTheProbeSaysOtherwise) {
    probe.answers["/"] = volume("root", "/", "ext4", false, true);
    probe.answers["/media/me/X"] = volume("X", "/media/me/X", "ext4", false, false);
    table = {mountedVolumeMount(1, "/", "ext4"), mountedVolumeMount(2, "/media/me/X", "ext4", "ro,noatime")};
    EXPECT_EQ(manager().mountedVolumes()[1].writeRefusal, VolumeDescriptor::readOnlyRefusal);
}

// The probe has no answer for /media/me/Gone, so the volume is still listed but described with the
// values found for "/": the name, the type ext4 instead of the table's vfat, and the read-only
// state that leads to the refusal.
TEST_F(Volumes, AVolumeWhoseOwnValuesCannotBeReadIsDescribedFromItsSnapshot) {
    probe.answers["/"] = volume("root", "/", "ext4", true, true);
    table = {mountedVolumeMount(1, "/", "ext4"), mountedVolumeMount(2, "/media/me/Gone", "vfat")};
    const auto volumes = manager().mountedVolumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[1].name, "root");
    EXPECT_EQ(volumes[1].filesystemType, "ext4");
    EXPECT_EQ(volumes[1].isInternal, true);
    EXPECT_EQ(volumes[1].writeRefusal, VolumeDescriptor::readOnlyRefusal);
}

TEST_F(Volumes, SpaceQuestionsUseAFreshSnapshot) {
    probe.answers["/"] = volume("root", "/", "ext4", false, true);
    auto storage = manager();
    EXPECT_EQ(storage.freeSpace("/models").dependableBytes, 400);
    // 400 available - 100 needed - 200 headroom leaves 100.
    EXPECT_EQ(storage.spaceVerdict(100, "/models", 200), (SpaceVerdict{SpaceVerdict::Fits{100}}));
    // Changes the probe under a manager that has already answered once. A cached snapshot would
    // still say that the download fits. The error names the path that was asked about, "/models",
    // not the mount point.
    probe.answers["/"].isReadOnly = true;
    EXPECT_EQ(
        storage.spaceVerdict(1, "/models", 0),
        (SpaceVerdict{SpaceVerdict::Refused{DownloadError(DownloadError::DestinationIsReadOnlyVolume{"/models"})}}));
    // The verdict over measured figures has no read-only step.
    EXPECT_TRUE(SpaceVerdict::make(1, 0, storage.freeSpace("/models"), "/").isFit());
}

// The unset file system type and ejectable flag are missing from the JSON instead of being null,
// and decoding turns them back into empty optionals, so the round trip compares equal.
TEST(VolumeDescriptors, JSONLeavesAbsentValuesOutAndRoundTrips) {
    VolumeDescriptor descriptor{
        "/media/me/X", "X", std::nullopt, FreeSpace{}, true, std::nullopt, VolumeDescriptor::readOnlyRefusal};
    const nlohmann::json json = descriptor;
    EXPECT_EQ(json.dump(), R"({"isInternal":true,"mountPath":"/media/me/X","name":"X",)"
                           R"("space":{"isReadOnly":false,"isRemovable":false},)"
                           R"("writeRefusal":"the volume is mounted read-only."})");
    EXPECT_EQ(VolumeDescriptor::decode(StrictReader(json)), descriptor);
    // Leaving out optional values is accepted, but a mount path alone is not enough: required
    // fields must be present or decoding throws.
    EXPECT_THROW(VolumeDescriptor::decode(StrictReader::parse(R"({"mountPath":"/"})")), StrictReadError);
}

}  // namespace
}  // namespace corvane
