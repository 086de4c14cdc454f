// The words the Storage page shows beside a folder that lists no runnable copy: each kind of folder
// a user adds (a sample this launch does not run, a generated checkpoint without its record, a model
// folder of an unknown repository, nothing at all) is named with what to do, and folders that list
// a copy or are not mounted get no words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/installed/UnrecognizedLocations.hpp"
#include "app/sample/SampleModelFolder.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

LocationScan mountedScan(const fs::path& root) {
    LocationScan scan;
    scan.rootPath = root.string();
    scan.isMounted = true;
    return scan;
}

TEST(UnrecognizedLocations, EachKindOfFolderIsNamedWithWhatToDo) {
    const TemporaryFolder home("corvane-unrecognized-");
    const fs::path base = home.path();

    // A prepared DeepSeek V4 sample (a one-file artifact is enough for its record).
    const fs::path sample = base / "v4-sample";
    writeText(sample / "artifact" / "index.json", "{}");
    writeSampleModelRecord(sample.string(), recordSampleArtifact(sample.string(), ModelID::deepseekV4Flash, "artifact",
                                                                 "corvane/v4-tiny"));
    // The same kind of folder one level below the added one.
    const fs::path parent = base / "parent";
    fs::create_directories(parent);
    fs::copy(sample, parent / "inner", fs::copy_options::recursive);
    // Generated checkpoints without their sample record.
    const fs::path v41 = base / "v41";
    writeText(v41 / "config.json", R"({"model_type": "deepseek_v41"})");
    const fs::path empty = base / "empty";
    fs::create_directories(empty);

    const struct {
        fs::path folder;
        std::string expected;
    } cases[] = {
        {sample,
         "holds a DeepSeek V4 Flash sample model, but another DeepSeek V4 Flash sample already runs in this "
         "launch: Corvane runs one sample of each model."},
        {parent, "holds a DeepSeek V4 Flash sample model"},
        {v41,
         "holds a generated DeepSeek V4.1 checkpoint without its sample record (sample-model.json): prepare it "
         "with sample-model " +
             v41.string()},
        {empty, "No model found: Corvane looks for a model's index.json, or a container's manifest.json"},
    };
    for (const auto& each : cases) {
        const std::optional<std::string> reason = unrecognizedLocationReason(mountedScan(each.folder));
        ASSERT_TRUE(reason) << each.folder;
        EXPECT_NE(reason->find(each.expected), std::string::npos) << *reason;
    }

    // A model folder whose index names a repository no catalog model publishes.
    LocationScan unknown = mountedScan(empty);
    DiscoveredArtifact copy;
    copy.rootPath = (empty / "model").string();
    copy.index.repositories.push_back({"someone/elses-model", std::nullopt, std::nullopt});
    unknown.artifacts.push_back(copy);
    EXPECT_EQ(unrecognizedLocationReason(unknown).value_or(""),
              copy.rootPath +
                  " is a model folder, but the repository it names, someone/elses-model, is no model "
                  "Corvane lists.");

    // A folder that lists a copy, or is not mounted, needs no words.
    LocationScan listed = mountedScan(v41);
    copy.model = ModelID::deepseekV41Flash;
    listed.artifacts.push_back(copy);
    EXPECT_FALSE(unrecognizedLocationReason(listed));
    LocationScan unmounted = mountedScan(v41);
    unmounted.isMounted = false;
    EXPECT_FALSE(unrecognizedLocationReason(unmounted));

    // The folders a launch can take a sample on from: the location's own, or one directly inside it;
    // none where the scan already lists a copy.
    EXPECT_EQ(sampleModelFolders(mountedScan(sample)), std::vector<std::string>{sample.string()});
    EXPECT_EQ(sampleModelFolders(mountedScan(parent)), std::vector<std::string>{(parent / "inner").string()});
    EXPECT_TRUE(sampleModelFolders(mountedScan(v41)).empty());
    LocationScan listedSample = mountedScan(sample);
    listedSample.artifacts.push_back(copy);
    EXPECT_TRUE(sampleModelFolders(listedSample).empty());
}

}  // namespace
}  // namespace corvane
