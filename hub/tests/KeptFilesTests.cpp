#include "hub/kept-files/KeptFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

const std::string keptFilesPin = "0123456789abcdef0123456789abcdef01234567";

RepoFile planned(std::string path, std::uint64_t size) {
    const bool payload = RepoFile::isPayloadPath(path);
    return RepoFile{std::move(path), size, FileDigest::sha256(std::string(64, 'a')), payload};
}

DownloadPlan keptFilesPlanOf(std::vector<RepoFile> files) {
    DownloadPlan plan;
    plan.model = ModelID{"m"};
    plan.repo = {"owner/name", keptFilesPin};
    plan.files = std::move(files);
    return plan;
}

// Answers like the system but can refuse reading, which root cannot be refused.
class UnreadableFacts final : public FileFacts {
public:
    FileStatus status(const std::string& path) const override { return systemFileFacts().status(path); }
    bool isReadable(const std::string&) const override { return false; }
    bool isWritable(const std::string& path) const override { return systemFileFacts().isWritable(path); }
};

class KeptFilesInFolder : public ::testing::Test {
protected:
    TemporaryFolder folder;

    void put(const std::string& path, std::size_t bytes) const {
        std::filesystem::create_directories(std::filesystem::path(folder.file(path)).parent_path());
        std::ofstream(folder.file(path)) << std::string(bytes, 'x');
    }
};

TEST_F(KeptFilesInFolder, CountsCompleteAndPartialFilesByNameAndSize) {
    const DownloadPlan plan =
        keptFilesPlanOf({planned("u/exact.bin", 10), planned("u/short.bin", 10), planned("u/resumed.bin", 10),
                         planned("u/empty-part.bin", 10), planned("u/absent.bin", 10), planned("u/../escape.bin", 10),
                         planned("u/linked.bin", 3), planned("u/linked-part.bin", 10)});
    put("u/exact.bin", 10);  // content differs from the plan's digest: still complete
    put("u/short.bin", 9);
    put("u/resumed.bin", 9);
    put("u/resumed.bin.corvane-part", 4);
    put("u/empty-part.bin.corvane-part", 0);
    put("escape.bin", 10);
    put("target.bin", 3);
    std::filesystem::create_symlink(folder.file("target.bin"), folder.file("u/linked.bin"));
    std::filesystem::create_symlink(folder.file("target.bin"), folder.file("u/linked-part.bin.corvane-part"));

    const KeptFiles kept(plan, folder.path() + "/./u/..");
    EXPECT_EQ(kept.destination, KeptFiles::Destination{KeptFiles::Destination::Present{}});
    EXPECT_EQ(kept.plannedFileCount, 8);
    EXPECT_EQ(kept.plannedBytes, 73u);
    EXPECT_EQ(kept.completeFileCount, 1);
    EXPECT_EQ(kept.completeBytes, 10u);
    EXPECT_EQ(kept.partialFileCount, 1);
    EXPECT_EQ(kept.partialBytes, 4u);
    EXPECT_EQ(kept.keptFileCount(), 2);
    EXPECT_EQ(kept.keptBytes(), 14u);
    EXPECT_FALSE(kept.keepsNothing());
}

TEST_F(KeptFilesInFolder, PlannedBytesSaturate) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const DownloadPlan plan = keptFilesPlanOf({planned("a.bin", max), planned("b.bin", 2)});
    const KeptFiles kept(plan, folder.path());
    EXPECT_EQ(kept.plannedBytes, max);
    EXPECT_TRUE(kept.keepsNothing());
}

TEST_F(KeptFilesInFolder, ClassifiesTheDestination) {
    using D = KeptFiles::Destination;
    put("file", 1);
    EXPECT_EQ(validateDestinationDirectory(folder.file("file")),
              D{D::Unreadable{"the destination path is not a directory"}});
    EXPECT_EQ(validateDestinationDirectory(folder.path(), UnreadableFacts()),
              D{D::Unreadable{"the destination directory is not readable"}});
    EXPECT_EQ(validateDestinationDirectory(folder.file("not-yet")), D{D::Missing{}});
    EXPECT_EQ(validateDestinationDirectory("/Volumes"), D{D::Missing{}});
    EXPECT_EQ(validateDestinationDirectory("/Volumes/CorvaneNoSuchVolume/models"),
              D{D::VolumeNotMounted{"CorvaneNoSuchVolume"}});

    const DownloadPlan plan = keptFilesPlanOf({planned("a.bin", 5)});
    const KeptFiles kept(plan, folder.file("file"));
    EXPECT_EQ(kept, KeptFiles::nothingKept(D{D::Unreadable{"the destination path is not a directory"}}, plan));
    EXPECT_FALSE(kept.destination.isAvailable());
    EXPECT_TRUE(D{D::Missing{}}.isAvailable());
}

struct VolumeCase {
    std::string name;
    std::string path;
    std::vector<std::string> mounted;
    std::optional<std::string> volume;
};

void PrintTo(const VolumeCase& c, std::ostream* out) { *out << c.name; }

class UnmountedVolumes : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(UnmountedVolumes, NameTheVolumeOnlyWhenItIsNotMounted) {
    EXPECT_EQ(unmountedVolumeName(GetParam().path, GetParam().mounted, "alice"), GetParam().volume);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnmountedVolumes,
    ::testing::Values(VolumeCase{"VolumesNotMounted", "/Volumes/Backup/models", {"/"}, "Backup"},
                      VolumeCase{"VolumesMounted", "/Volumes/Backup/models", {"/", "/Volumes/Backup/"}, std::nullopt},
                      VolumeCase{"VolumesItself", "/Volumes", {}, std::nullopt},
                      VolumeCase{"VolumeRootItself", "/Volumes/Backup", {}, "Backup"},
                      VolumeCase{"DotDotOutOfVolumes", "/Volumes/../home/models", {}, std::nullopt},
                      VolumeCase{"NamesCompareExactly", "/Volumes/backup/x", {"/Volumes/Backup"}, "backup"},
                      VolumeCase{"UserMedia", "/media/alice/Backup/models", {"/"}, "Backup"},
                      VolumeCase{
                          "UserMediaMounted", "/media/alice/Backup/models", {"/media/alice/Backup"}, std::nullopt},
                      VolumeCase{"SystemMedia", "/media/usb0/models", {}, "usb0"},
                      VolumeCase{"RunMedia", "/run/media/alice/Disk/models", {}, "Disk"},
                      VolumeCase{"RunMediaOtherUser", "/run/media/bob/Disk/models", {}, std::nullopt},
                      VolumeCase{"Mnt", "/mnt/nas/models", {}, "nas"},
                      VolumeCase{"HomeIsNoVolume", "/home/alice/models", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(KeptFilesTotals, NothingKeptCarriesThePlan) {
    const DownloadPlan plan = keptFilesPlanOf({planned("a.bin", 5), planned("b.bin", 7), planned("c.bin", 9)});
    const KeptFiles kept = KeptFiles::nothingKept({KeptFiles::Destination::Missing{}}, plan);
    EXPECT_EQ(kept.plannedFileCount, 3);
    EXPECT_EQ(kept.plannedBytes, 21u);
    EXPECT_EQ(kept.keptFileCount(), 0);
    EXPECT_EQ(kept.keptBytes(), 0u);
    EXPECT_TRUE(kept.keepsNothing());
}

}  // namespace
}  // namespace corvane
