/*
 * Checks how StorageInfo::capture describes a path and the volume it lies on. Most of the facts
 * are fed in through two fakes, one answering for files and one for volumes, so missing files,
 * refused access and unknown volumes need no real disk. One test uses the real filesystem instead,
 * because resolving relative paths, dots and links depends on it. The JSON tests check that absent
 * facts stay visible as null and which keys may be missing when reading back.
 */
#include "storage/environment/StorageInfo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Answers from the items map. A path not listed gets a default FileStatus and is neither readable
// nor writable; a listed one is both unless it is put in one of the two sets.
class FakeFiles : public FileFacts {
public:
    std::map<std::string, FileStatus> items;
    std::set<std::string> unreadable;
    std::set<std::string> unwritable;
    FileStatus status(const std::string& path) const override {
        auto it = items.find(path);
        return it == items.end() ? FileStatus{} : it->second;
    }
    bool isReadable(const std::string& path) const override { return items.count(path) && !unreadable.count(path); }
    bool isWritable(const std::string& path) const override { return items.count(path) && !unwritable.count(path); }
};

class FakeVolumes : public VolumeProbe {
public:
    std::map<std::string, VolumeValues> answers;
    // Records each query in order, so a test can check the walk up the tree. It is mutable because
    // the probe's method is const.
    mutable std::vector<std::string> asked;
    std::optional<VolumeValues> values(const std::string& path) const override {
        asked.push_back(path);
        auto it = answers.find(path);
        if (it == answers.end()) return std::nullopt;
        return it->second;
    }
};

// The free space for important usage is not set here, so the tests cannot count on a value for it.
VolumeValues dataVolume() {
    VolumeValues values;
    values.name = "data";
    values.mountPath = "/data";
    values.fsType = "ext4";
    values.totalBytes = 1000;
    values.availableBytes = 400;
    values.isInternal = true;
    values.isRemovable = false;
    values.isEjectable = false;
    values.isReadOnly = false;
    return values;
}

TEST(StorageInfoTest, MissingFileIsDescribedThroughItsNearestExistingAncestor) {
    FakeFiles files;
    FakeVolumes volumes;
    volumes.answers["/data"] = dataVolume();
    auto info = StorageInfo::capture("/data/models/missing.bin", files, volumes);
    EXPECT_EQ(info.requestedPath, "/data/models/missing.bin");
    EXPECT_FALSE(info.pathExists);
    EXPECT_FALSE(info.pathIsDirectory);
    EXPECT_FALSE(info.pathIsReadable);
    EXPECT_FALSE(info.pathIsWritable);
    EXPECT_FALSE(info.fileSizeBytes.has_value());
    EXPECT_EQ(info.volumeName, "data");
    EXPECT_EQ(info.volumeAvailableBytes, 400);
    // The path itself is asked first, then each parent until one answers. The fake file table is
    // empty, even for /data, so the volume answers and not file existence end the walk.
    EXPECT_EQ(volumes.asked, (std::vector<std::string>{"/data/models/missing.bin", "/data/models", "/data"}));
}

TEST(StorageInfoTest, NoVolumeAnywhereLeavesEveryVolumeFactNull) {
    FakeFiles files;
    FakeVolumes volumes;
    auto info = StorageInfo::capture("/nowhere/x", files, volumes);
    // With no answer at all the walk must stop at the root instead of asking for its parent
    // forever.
    EXPECT_EQ(volumes.asked.back(), "/");
    nlohmann::json json = info;
    // The count catches a key that was added or dropped; the loop then checks that unknown facts
    // are written as null and not left out.
    EXPECT_EQ(json.size(), 17u);
    for (const char* key : {"volumeName", "volumeMountPath", "filesystemType", "volumeTotalBytes",
                            "volumeAvailableBytes", "volumeAvailableBytesForImportantUsage", "volumeIsInternal",
                            "volumeIsRemovable", "volumeIsEjectable", "volumeIsReadOnly", "fileSizeBytes"}) {
        ASSERT_TRUE(json.contains(key)) << key;
        EXPECT_TRUE(json[key].is_null()) << key;
    }
}

TEST(StorageInfoTest, AccessAndSizeComeFromTheFileFacts) {
    struct Case {
        FileStatus status;
        bool unreadable;
        bool unwritable;
        std::optional<std::uint64_t> size;
    };
    // Size and access are independent: a file that cannot be read still reports 77 bytes, since
    // the size comes from its status and not from opening it.
    const Case cases[] = {
        {{true, false, 77}, false, false, 77},
        {{true, false, 77}, true, false, 77},
        {{true, false, 77}, false, true, 77},
        {{true, true, std::nullopt}, false, false, std::nullopt},   // directories have no size
        {{true, false, std::nullopt}, false, false, std::nullopt},  // attributes unreadable
    };
    for (const auto& c : cases) {
        FakeFiles files;
        files.items["/data/f"] = c.status;
        if (c.unreadable) files.unreadable.insert("/data/f");
        if (c.unwritable) files.unwritable.insert("/data/f");
        FakeVolumes volumes;
        volumes.answers["/data/f"] = dataVolume();
        auto info = StorageInfo::capture("/data/f", files, volumes);
        EXPECT_TRUE(info.pathExists);
        EXPECT_EQ(info.pathIsDirectory, c.status.isDirectory);
        EXPECT_EQ(info.pathIsReadable, !c.unreadable);
        EXPECT_EQ(info.pathIsWritable, !c.unwritable);
        EXPECT_EQ(info.fileSizeBytes, c.size);
    }
}

TEST(StorageInfoTest, PathsAreMadeAbsoluteStandardizedAndLinkResolved) {
    // The process id keeps parallel test programs apart, and the removal clears leftovers from an
    // earlier process with the same id.
    const fs::path root = fs::temp_directory_path() / ("corvane-storage-info-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "real");
    std::ofstream(root / "real/file.bin") << "12345";
    fs::create_symlink(root / "real/file.bin", root / "link.bin");
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. The relative and the empty path below
    // are resolved against it, so it has to change before they are captured.
    fs::current_path(root / "real");

    auto relative = StorageInfo::capture("file.bin");
    EXPECT_EQ(relative.requestedPath, "file.bin");
    EXPECT_EQ(relative.resolvedPath, (root / "real/file.bin").string());
    EXPECT_EQ(relative.fileSizeBytes, 5u);

    // The dots reduce this to link.bin under the root, and following the link then gives
    // real/file.bin.
    auto dotted = StorageInfo::capture((root / "real/../link.bin").string());
    EXPECT_EQ(dotted.resolvedPath, (root / "real/file.bin").string());
    EXPECT_TRUE(dotted.pathIsReadable);

    // An empty path stands for the working directory, and even requestedPath reports that
    // directory instead of the empty text.
    auto empty = StorageInfo::capture("");
    EXPECT_EQ(empty.requestedPath, (root / "real").string());
    EXPECT_TRUE(empty.pathIsDirectory);
    EXPECT_FALSE(empty.fileSizeBytes.has_value());
    EXPECT_TRUE(empty.volumeTotalBytes.has_value());

    // Neither of the last two parts exists, so the volume must be found through the real folder
    // above them.
    auto missing = StorageInfo::capture((root / "real/nope/deeper").string());
    EXPECT_FALSE(missing.pathExists);
    EXPECT_EQ(missing.volumeMountPath, empty.volumeMountPath);

    // Go back before deleting, or the process would be left in a removed directory. The checks
    // above are EXPECT, which carry on after a failure; an ASSERT would return early and skip this
    // cleanup.
    fs::current_path(cwd);
    fs::remove_all(root);
}

TEST(StorageInfoTest, JsonRoundTripKeepsEveryField) {
    FakeFiles files;
    files.items["/data/f"] = {true, false, 12};
    FakeVolumes volumes;
    volumes.answers["/data/f"] = dataVolume();
    auto info = StorageInfo::capture("/data/f", files, volumes);
    nlohmann::json json = info;
    EXPECT_EQ(json.get<StorageInfo>(), info);
    json.erase("volumeName");  // a missing optional reads as absent
    EXPECT_FALSE(json.get<StorageInfo>().volumeName.has_value());
    json.erase("pathExists");  // a missing required key fails
    EXPECT_THROW(json.get<StorageInfo>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane
