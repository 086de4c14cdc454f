/*
 * Checks the report that VolumeAssessor builds for a location: a read speed test, the free space,
 * a link classification and one fit verdict for each catalog model. Files are real ones in a
 * temporary folder, while the volume figures and hardware facts are fixed by the test. The speed
 * test can fail without losing the rest of the report; its reason then becomes the caution and the
 * projections are absent. A scan, when given, supplies the artifacts already present and decides
 * which folder is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"
#include "storage-locations/assessment/VolumeAssessor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Existence and folder checks go to the real file system, through the overloads that report errors
// in a code instead of throwing. Access is always granted, so permissions cannot affect a test.
class AnyFiles : public FileFacts {
public:
    FileStatus status(const std::string& path) const override {
        std::error_code error;
        return FileStatus{fs::exists(path, error), fs::is_directory(path, error), std::nullopt};
    }
    bool isReadable(const std::string&) const override { return true; }
    bool isWritable(const std::string&) const override { return true; }
};

// Gives the same answer for any path; an empty answer plays a volume that reports nothing.
class OneVolume : public VolumeProbe {
public:
    std::optional<VolumeValues> answer;
    std::optional<VolumeValues> values(const std::string&) const override { return answer; }
};

class FixedProbe : public HardwareLinkProbing {
public:
    std::optional<HardwareLinkFacts> facts;
    // Mutable because probeLink is const but has to note which paths it was asked about.
    mutable std::vector<std::string> asked;
    std::optional<HardwareLinkFacts> probeLink(const std::string& path) const override {
        asked.push_back(path);
        return facts;
    }
};

ModelDescriptor model(std::string id, std::string name, std::uint64_t payload, std::uint64_t metadata = 0) {
    ModelDescriptor descriptor;
    descriptor.id = ModelID{std::move(id)};
    descriptor.displayName = std::move(name);
    descriptor.payloadBytes = payload;
    descriptor.metadataBytes = metadata;
    return descriptor;
}

DiscoveredArtifact assessorArtifact(std::string root, std::optional<std::string> id, std::uint64_t bytes) {
    DiscoveredArtifact found;
    found.rootPath = std::move(root);
    if (id) found.model = ModelID{*id};
    found.bytesOnDisk = bytes;
    return found;
}

// The stream is a temporary that closes at the end of the statement, so the whole file is written
// before a test reads it.
void assessorWriteFile(const std::string& path, std::uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Scaled down for small files: a 40'000-byte file is enough to read, while a folder holding just
// 100 bytes is refused.
const ReadSpotTest tinyTest(ReadSpotTest::Configuration{60'000, 16'384, 4, 8'192, 10'000, 4, 1});

struct Assessor : ::testing::Test {
    TemporaryFolder folder;
    AnyFiles files;
    OneVolume volume;
    std::shared_ptr<FixedProbe> probe = std::make_shared<FixedProbe>();
    ModelCatalogSnapshot catalog;

    Assessor() {
        VolumeValues values;
        values.name = "Models";
        values.mountPath = "/";
        values.availableBytes = 10'000;
        // Zero here makes the fit use availableBytes instead, so 10'000 is the capacity behind the
        // verdicts.
        values.availableBytesForImportantUsage = 0;
        values.totalBytes = 50'000;
        values.isRemovable = true;
        volume.answer = values;
        catalog.models = {model("b", "beta", 1'000), model("k3", "Kimi", 5'000, 100), model("a", "alpha", 9'000),
                          model("o", "Overflow", UINT64_MAX, 1), model("B", "Beta", 10)};
    }
    // An empty margin selects the assessor's own default of 8'589'934'592 bytes (8 GiB), which
    // would swamp these small volumes; hence the 100 used by default.
    VolumeAssessor make(std::optional<std::uint64_t> margin = 100) {
        return VolumeAssessor(tinyTest, margin, probe, files, volume);
    }
};

TEST_F(Assessor, WithoutAScanReadsTheLocationAndJudgesEveryModel) {
    assessorWriteFile(folder.file("weights.bin"), 40'000);
    std::vector<ReadSpotProgress> progress;
    const auto report =
        make().assess(folder.path(), std::nullopt, catalog, {{ModelID{"k3"}, TokenWorkload{1'000, 0, 0, 0, false}}},
                      SystemTime(std::chrono::seconds(1'740'816'930)), nullptr,
                      [&](const ReadSpotProgress& p) { progress.push_back(p); });
    ASSERT_TRUE(report.spot);
    EXPECT_FALSE(report.caution);
    EXPECT_EQ(report.spot->locationPath, folder.path());
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(probe->asked, std::vector<std::string>{folder.path()});
    EXPECT_EQ(report.volumeName, "Models");
    EXPECT_EQ(report.space.optimisticBytes, 0);
    EXPECT_TRUE(report.space.isRemovable);
    std::vector<std::string> names;
    for (const auto& verdict : report.verdicts) names.push_back(verdict.fit.displayName);
    // Verdicts are sorted by display name with capitals before small letters, not in catalog
    // order. The indexes used below rely on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Kimi", "Overflow", "alpha", "beta"}));
    // The plain capacity (10,000) is used when the important-usage figure is 0.
    EXPECT_EQ(report.verdicts[1].fit.verdict, (FitVerdict{FitVerdict::Fits{10'000 - 5'100 - 100}}));
    EXPECT_EQ(report.verdicts[3].fit.verdict, (FitVerdict{FitVerdict::Fits{900}}));
    // UINT64_MAX payload plus 1 metadata byte stays at the maximum instead of wrapping to 0, which
    // would look like a model that fits. Adding the margin of 100 then overflows, and the verdict
    // is Unknown.
    EXPECT_EQ(report.verdicts[2].fit.requiredBytes, UINT64_MAX);
    EXPECT_EQ(report.verdicts[2].fit.verdict,
              (FitVerdict{FitVerdict::Unknown{"the model bytes plus the required margin overflow UInt64"}}));
    // A projection needs a workload for that model, and just k3 was given one.
    ASSERT_TRUE(report.verdicts[1].projection);
    EXPECT_FALSE(report.verdicts[0].projection);
    EXPECT_EQ(report.classification.measuredBytesPerSecond, report.spot->sequentialBytesPerSecond());
}

TEST_F(Assessor, ZeroMarginAndOverflowIsShort) {
    assessorWriteFile(folder.file("weights.bin"), 40'000);
    const auto report = make(0).assess(folder.path(), std::nullopt, catalog, {}, SystemTime{}, nullptr, nullptr);
    // With no margin the capped requirement can still be compared, so the model is short by the
    // maximum minus the 10'000 available.
    EXPECT_EQ(report.verdicts[2].fit.verdict, (FitVerdict{FitVerdict::Short{UINT64_MAX - 10'000}}));
    EXPECT_EQ(make(std::nullopt)
                  .assess(folder.path(), std::nullopt, catalog, {}, SystemTime{}, nullptr, nullptr)
                  .verdicts[0]
                  .fit.marginBytes,
              8'589'934'592u);
}

TEST_F(Assessor, AScanNamesTheModelsHereAndTheLargestArtifactIsRead) {
    assessorWriteFile(folder.file("K/weights.bin"), 40'000);
    assessorWriteFile(folder.file("small/weights.bin"), 20'000);
    LocationScan scan;
    scan.rootPath = folder.path();
    scan.displayName = "Scan name";
    scan.isMounted = true;
    scan.artifacts = {assessorArtifact(folder.file("small"), "k3", 20'000),
                      assessorArtifact(folder.file("K"), std::nullopt, 40'000),
                      assessorArtifact(folder.file("K2"), "k3", 30'000)};
    // K wins with 40'000 bytes although its model is unknown: the choice goes by size, not by
    // identification.
    EXPECT_EQ(VolumeAssessor::spotTestRoot(folder.path(), scan), folder.file("K"));
    // The name now falls back to the scan's, and models not found there cannot be judged. k3 is
    // still reported as present, with 30'000 bytes from the larger of its two artifacts.
    volume.answer.reset();  // a volume that reports nothing
    const auto report = make().assess(folder.path(), scan, catalog, {}, SystemTime{}, nullptr, nullptr);
    ASSERT_TRUE(report.spot);
    EXPECT_EQ(report.spot->locationPath, folder.file("K"));
    EXPECT_EQ(report.volumeName, "Scan name");
    EXPECT_FALSE(report.volumeMountPath);
    for (const auto& verdict : report.verdicts) {
        if (verdict.fit.model == ModelID{"k3"})
            EXPECT_EQ(verdict.fit.verdict, (FitVerdict{FitVerdict::AlreadyHere{30'000}}));
        else
            EXPECT_TRUE(std::holds_alternative<FitVerdict::Unknown>(verdict.fit.verdict.value));
    }
    LocationScan empty = scan;
    // An artifact of 0 bytes offers nothing to read, so the location itself is chosen.
    empty.artifacts = {assessorArtifact(folder.file("none"), "k3", 0)};
    EXPECT_EQ(VolumeAssessor::spotTestRoot(folder.path(), empty), folder.path());
}

TEST_F(Assessor, ARefusedOrStoppedSpotTestBecomesTheCaution) {
    assessorWriteFile(folder.file("small.bin"), 100);
    probe->facts = HardwareLinkFacts{"SATA", "Internal", "sda1"};
    // The 100 bytes on disk are below the 10'000 named in the refusal. k3 has a workload but gets
    // no projection, since there is no measured speed; the link is classified from the hardware
    // facts instead.
    const auto refused =
        make().assess(folder.path(), std::nullopt, catalog, {{ModelID{"k3"}, TokenWorkload{1'000, 0, 0, 0, false}}},
                      SystemTime{}, nullptr, nullptr);
    EXPECT_FALSE(refused.spot);
    EXPECT_EQ(refused.caution, ReadSpotRefusal(ReadSpotRefusal::NoTargets{folder.path(), 100, 10'000}).what());
    EXPECT_EQ(refused.classification.provenance, LinkProvenance::hardware);
    for (const auto& verdict : refused.verdicts) EXPECT_FALSE(verdict.projection);

    // A large enough file gets the test past the refusal, so that the callback returning true is
    // what ends it.
    assessorWriteFile(folder.file("big.bin"), 40'000);
    const auto stopped = make().assess(
        folder.path(), std::nullopt, catalog, {}, SystemTime{}, [] { return true; }, nullptr);
    EXPECT_EQ(stopped.caution, "the spot test was stopped before it finished");
    EXPECT_EQ(stopped.verdicts.size(), catalog.models.size());

    ModelCatalogSnapshot none;
    EXPECT_TRUE(make().assess(folder.path(), std::nullopt, none, {}, SystemTime{}, nullptr, nullptr).verdicts.empty());
}

}  // namespace
}  // namespace corvane
