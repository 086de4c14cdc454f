// Preflight figures and refusals, kept files and file states read from a folder, progress
// snapshots and rate sampling, and planning from the hub.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "catalog/snapshot/CatalogError.hpp"
#include "downloads/preflight/DiskScan.hpp"
#include "downloads/preflight/PreflightFigures.hpp"
#include "downloads/progress/JobProgress.hpp"
#include "downloads/testing/ManagerFixture.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Fixture for a plan of two files, 4 and 6 bytes, against a folder the test fills by hand. parts
// is declared before manager because the manager is built from it, and members are destroyed in
// reverse order.
class DestinationFigures : public ::testing::Test {
protected:
    std::string destination() const { return folder.path() + "/model"; }

    TemporaryFolder folder{"corvane-figures-"};
    ManagerParts parts;
    std::unique_ptr<DownloadManager> manager = parts.makeManager();
    DownloadPlan plan = testDownloadPlan({{"m/a.bin", 4}, {"m/b.bin", 6}});
};

TEST_F(DestinationFigures, PreflightCountsCompleteFilesAndAsksForHeadroom) {
    writeTestFile(destination() + "/m/a.bin", 4);
    writeTestFile(destination() + "/m/b.bin", 5);
    DownloadOptions options;
    auto preflight = manager->preflight(plan, destination(), options);
    EXPECT_EQ(preflight.alreadyPresentBytes, 4u) << "one byte short counts nothing";
    EXPECT_EQ(preflight.requiredBytes, 6u);
    // 8,589,934,592 bytes is 8 GiB, the reserve used when the options name none.
    EXPECT_EQ(preflight.headroomBytes, 8'589'934'592u);
    EXPECT_TRUE(preflight.fits);
    EXPECT_EQ(preflight.destination, destination());
    EXPECT_EQ(preflight.storage.resolvedPath, destination());
    EXPECT_FALSE(preflight.estimatedDuration);

    // Exactly the required 6 bytes: enough for the files but not with the reserve. With an
    // override of 0, which differs from no override, the same 6 bytes fit.
    parts.storage->setAvailableBytes(6);
    EXPECT_FALSE(manager->preflight(plan, destination(), options).fits) << "the headroom is missing";
    options.freeSpaceHeadroomOverrideBytes = 0;
    preflight = manager->preflight(plan, destination(), options);
    EXPECT_TRUE(preflight.fits);
    EXPECT_EQ(preflight.headroomBytes, 0u);
    EXPECT_EQ(preflight.dependableFreeBytes, 6);

    // 6 plus the largest 64-bit value would wrap to 5, which fits in the 6 bytes available. The
    // total has to be refused before a wrapped sum is compared.
    options.freeSpaceHeadroomOverrideBytes = std::numeric_limits<std::uint64_t>::max();
    try {
        manager->preflight(plan, destination(), options);
        ADD_FAILURE() << "an impossible byte total passed";
    } catch (const DownloadError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "downloadPlan.requiredBytesPlusHeadroom is 6 + 18446744073709551615; "
                  "allowed: a byte total representable by the storage capacity API");
    }
}

TEST(PreflightRefusals, NotWritableComesBeforeTheVerdict) {
    StorageInfo info;
    info.resolvedPath = "/v/model";
    info.pathExists = true;
    info.pathIsWritable = false;
    const SpaceVerdict readOnly{
        SpaceVerdict::Refused{DownloadError(DownloadError::DestinationIsReadOnlyVolume{"/v/model"})}};
    // Both conditions hold at once, so both refusals come back, with the unwritable path first and
    // the verdict's own error passed on unchanged.
    const auto refusals = destinationRefusals(info, readOnly);
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(std::string(refusals[0].what()), "'/v/model' is not writable: the filesystem reports it as not writable");
    EXPECT_EQ(refusals[1], std::get<SpaceVerdict::Refused>(readOnly.value).error);
    const auto unknown = destinationRefusals(StorageInfo{}, SpaceVerdict{SpaceVerdict::Unknown{"no figure"}});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(std::string(unknown[0].what()), "free space at '' could not be determined: no figure");
    // pathIsWritable is still false from above, so the empty result shows that it counts for a
    // path that exists and not otherwise.
    info.pathExists = false;
    EXPECT_TRUE(destinationRefusals(info, SpaceVerdict{SpaceVerdict::Fits{1}}).empty())
        << "a path that does not exist yet is not refused as unwritable";
    info.volumeAvailableBytes = std::nullopt;
    EXPECT_FALSE(makePreflight(info, 1, 0, 0, {}).dependableFreeBytes);
}

TEST_F(DestinationFigures, KeptFilesAndFileStatesCountPartFilesDifferently) {
    writeTestFile(destination() + "/m/a.bin", 3);
    // Longer than the 4 bytes planned, which is where the two readings part: keptFiles reports the
    // 10 bytes found on disk, while fileStatesOnDisk caps them at 4.
    writeTestFile(destination() + "/m/a.bin.corvane-part", 10);
    writeTestFile(destination() + "/m/b.bin.corvane-part", 0);
    const auto kept = manager->keptFiles(plan, destination());
    EXPECT_EQ(kept.destination, KeptFiles::Destination{KeptFiles::Destination::Present{}});
    EXPECT_EQ(kept.completeFileCount, 0);
    EXPECT_EQ(kept.partialFileCount, 1);
    EXPECT_EQ(kept.partialBytes, 10u) << "the whole part file counts";
    const auto states = fileStatesOnDisk(plan, destination(), *readRootIdentity(destination()));
    EXPECT_EQ(states.at("m/a.bin"), FileState{FileState::Partial{4}}) << "clamped to the planned size";
    EXPECT_EQ(states.at("m/b.bin"), FileState{FileState::Pending{}}) << "an empty part file is nothing";
}

TEST_F(DestinationFigures, KeptFilesOfFoldersThatCannotServe) {
    using Destination = KeptFiles::Destination;
    EXPECT_EQ(manager->keptFiles(plan, destination()).destination, Destination{Destination::Missing{}});
    // Writes a file at the destination path itself, so a path that exists but is no folder is told
    // apart from a missing one.
    writeTestFile(destination(), 1);
    EXPECT_EQ(manager->keptFiles(plan, destination()).destination,
              Destination{Destination::Unreadable{"the destination path is not a directory"}});
    fs::remove(destination());
    fs::create_directories(destination() + "/m");
    ::mkfifo((destination() + "/m/a.bin").c_str(), 0600);
    // The FIFO stands where a planned file belongs. The admission rule's refusal comes back as
    // text inside the result instead of being thrown, and the planned total of 4 + 6 bytes is
    // still given.
    const auto kept = manager->keptFiles(plan, destination());
    EXPECT_EQ(kept.destination,
              Destination{Destination::Unreadable{
                  "downloadPlan.path is m/a.bin; allowed: an absent path or an existing regular file"}});
    EXPECT_EQ(kept.plannedBytes, 10u);
    EXPECT_FALSE(manager->keptFiles(DownloadJobID::random())) << "neither the table nor the store has it";
}

TEST_F(DestinationFigures, KeptFilesOfAJobWhoseFolderMoved) {
    const auto job = manager->start(plan, DownloadDestination{destination(), nullptr}, DownloadOptions{});
    writeTestFile(destination() + "/m/a.bin", 4);
    EXPECT_EQ(manager->keptFiles(job)->completeFileCount, 1);
    fs::create_directories(folder.path() + "/moved");
    // The job's saved bookmark now leads to another folder. The first folder still exists with
    // m/a.bin complete in it, yet the answer is Unreadable.
    parts.storage->moveBookmark(destination(), folder.path() + "/moved");
    EXPECT_EQ(manager->keptFiles(job)->destination, KeptFiles::Destination{KeptFiles::Destination::Unreadable{
                                                        "the saved destination now resolves to a different folder"}});
}

TEST(JobProgressFigures, BucketsAndEstimate) {
    const auto plan = testDownloadPlan({{"v.bin", 100}, {"p.bin", 60}});
    const DownloadJobID job = DownloadJobID::random();
    RateFields rate;
    rate.smoothedBytesPerSecond = 10;
    const SystemTime start = SystemTime{} + std::chrono::hours(10);
    // Together the states give 100 verified, 40 in flight and 20 remaining, which add up to the
    // plan's 160 bytes. The counters are separate: 7 bytes came over the network here, whatever
    // the files hold.
    const auto progress =
        fillProgress(job, plan,
                     {{"v.bin", FileState{FileState::Verified{100, start, std::nullopt}}},
                      {"p.bin", FileState{FileState::Partial{40}}}},
                     JobCounters::Reading{7, 2, false, false}, rate, start, start + std::chrono::seconds(5));
    EXPECT_EQ(progress.verifiedBytes, 100u);
    EXPECT_EQ(progress.inFlightBytes, 40u);
    EXPECT_EQ(progress.remainingBytes, 20u);
    EXPECT_EQ(progress.filesVerified, 1);
    EXPECT_EQ(progress.filesTotal, 2);
    EXPECT_EQ(progress.networkBytes, 7u);
    EXPECT_EQ(progress.wastedBytes, 2u);
    // 20 remaining bytes at 10 bytes per second take 2 seconds.
    EXPECT_EQ(progress.estimatedTimeRemaining, 2.0) << "bytes already in part files are not outstanding";
    EXPECT_EQ(progress.elapsed, 5.0);
    EXPECT_TRUE(progress.isBalanced());

    // The part file claims 90 of 60 bytes and is capped at 60, so the unsigned remainder cannot
    // wrap. v.bin has no state and counts as 100 bytes still to fetch.
    const auto overfull =
        fillProgress(job, plan, {{"p.bin", FileState{FileState::Partial{90}}}}, {}, RateFields{}, start, start);
    EXPECT_EQ(overfull.inFlightBytes, 60u);
    EXPECT_EQ(overfull.remainingBytes, 100u);
    EXPECT_FALSE(overfull.estimatedTimeRemaining) << "no rate, no estimate";
    const auto unknown = unknownJobProgress(job, start);
    EXPECT_EQ(unknown.startedAt, start);
    EXPECT_EQ(unknown.planTotalBytes, 0u);
}

TEST(JobProgressFigures, RateSampling) {
    const MonotonicTime t0{};
    RateFields rate{t0, 0, 0, 0};
    // 1000 bytes in 2 seconds give 500 per second. The smoothed rate is still 0, so the sample
    // replaces it; blending it in would start the figure far too low.
    sampleRate(rate, 1000, t0 + std::chrono::seconds(2));
    EXPECT_EQ(rate.smoothedBytesPerSecond, 500.0) << "the first sample is taken as it is";
    const RateFields held = rate;
    // The same time again would mean dividing by zero. The byte count is left alone too, so the
    // next sample still measures from 1000.
    sampleRate(rate, 5000, rate.lastSampleAt);
    EXPECT_EQ(rate, held) << "no time passed: nothing changes";
    // 10 is below the 1000 sampled before, so the instantaneous rate is 0 rather than a wrapped
    // difference. After 30 seconds the old rate keeps a weight of exp(-1), about 0.368: 500
    // becomes about 183.9.
    sampleRate(rate, 10, rate.lastSampleAt + std::chrono::seconds(30));
    EXPECT_EQ(rate.lastInstantaneous, 0.0) << "a counter going backwards gives 0";
    EXPECT_NEAR(rate.smoothedBytesPerSecond, 500.0 * std::exp(-1.0), 1e-9);

    // 120,000,000 bytes in 30 seconds are 4,000,000 per second. With the old rate weighted by
    // exp(-1), 2,000,000 x 0.3679 + 4,000,000 x 0.6321 gives about 3,264,241.
    RateFields steady{t0, 0, 2'000'000, 0};
    sampleRate(steady, 120'000'000, t0 + std::chrono::seconds(30));
    EXPECT_NEAR(steady.smoothedBytesPerSecond, 3'264'241.1, 0.1);
}

ArtifactVerifiedFile evidenceOf(const std::string& path) {
    ArtifactVerifiedFile file;
    file.path = path;
    return file;
}

TEST(JobProgressFigures, SummaryValues) {
    DownloadProgress progress;
    progress.verifiedBytes = 10;
    progress.fetchedUnverifiedBytes = 5;
    progress.networkBytes = 20;
    const auto plan = testDownloadPlan({{"x.bin", 15}});
    const SystemTime start{};
    // Bytes written are 10 verified plus 5 fetched but unverified, and the mean is 15 / 3 = 5. The
    // 20 network bytes do not enter either figure. Evidence is handed over out of order and comes
    // back sorted by path.
    const auto summary = makeDownloadSummary(progress, plan, "/d", start, start + std::chrono::seconds(3),
                                             VerificationReport{}, {evidenceOf("z.bin"), evidenceOf("a.bin")});
    EXPECT_EQ(summary.bytesWritten, 15u);
    EXPECT_EQ(summary.meanBytesPerSecond, 5.0);
    ASSERT_EQ(summary.filesVerified.size(), 2u);
    EXPECT_EQ(summary.filesVerified[0].path, "a.bin");
    EXPECT_EQ(makeDownloadSummary(progress, plan, "/d", start, start, VerificationReport{}, {}).meanBytesPerSecond,
              0.0);
    // A report with a missing file yields no verified files, even where evidence for that file is
    // supplied.
    VerificationReport unclean;
    unclean.missing = {"x.bin"};
    EXPECT_TRUE(
        makeDownloadSummary(progress, plan, "/d", start, start, unclean, {evidenceOf("x.bin")}).filesVerified.empty());
}

class Planning : public ::testing::Test {
protected:
    ModelDescriptor descriptor(const std::string& repo) {
        ModelDescriptor model;
        model.id = ModelID{"test-model"};
        model.source = ModelSource::huggingFaceRepo(HuggingFaceRepoRef{repo, revision});
        return model;
    }
    std::unique_ptr<DownloadManager> manager() {
        DownloadManagerServices services;
        services.transport = std::make_shared<URLSessionTransport>();
        services.endpoint = hub.baseURL();
        services.storage = parts.storage;
        services.stateStore = parts.store;
        return std::make_unique<DownloadManager>(std::move(services));
    }

    const std::string revision = std::string(40, 'b');
    testing::HubStandIn hub;
    ManagerParts parts;
};

TEST_F(Planning, IndexClaimsAndTheirAbsence) {
    hub.addRepository({"owner/with",
                       revision,
                       {testing::StandInFile::git("index.json", R"({"files": 1, "bytes": 3})"),
                        testing::StandInFile::lfs("u/a.bin", "abc")}});
    hub.addRepository({"owner/without", revision, {testing::StandInFile::lfs("u/a.bin", "abc")}});
    hub.addRepository(
        {"owner/array",
         revision,
         {testing::StandInFile::git("index.json", "[1, 2]"), testing::StandInFile::lfs("u/a.bin", "abc")}});
    auto planner = manager();
    const auto without = planner->makePlan(descriptor("owner/without"));
    EXPECT_FALSE(without.index);
    EXPECT_EQ(without.reconciliation, IndexReconciliation::make(without.files, std::nullopt));
    EXPECT_EQ(without.files.size(), 1u);
    EXPECT_FALSE(planner->makePlan(descriptor("owner/array")).index) << "an array is no claim";

    // Returning false leaves a request to the hub's normal answer. Failing just the resolve
    // requests keeps the tree listing working, so the plan is made without the index's claims
    // while index.json stays among its 2 files.
    hub.setOverride([](const httplib::Request& request, httplib::Response& response) {
        if (request.path.find("/resolve/") == std::string::npos) return false;
        response.status = 500;
        return true;
    });
    const auto failing = planner->makePlan(descriptor("owner/with"));
    EXPECT_FALSE(failing.index) << "an index that cannot be fetched is dropped";
    EXPECT_EQ(failing.files.size(), 2u);
}

TEST_F(Planning, RefusalsBeforeAndAfterTheTree) {
    hub.addRepository({"owner/empty", revision, {}});
    auto planner = manager();
    try {
        planner->makePlan(descriptor("owner/empty"));
        ADD_FAILURE() << "an empty tree was planned";
    } catch (const CatalogError& error) {
        EXPECT_EQ(std::string(error.what()), "malformed response: owner/empty at " + revision + " lists no files");
    }
    ModelDescriptor local = descriptor("owner/empty");
    local.source = ModelSource::locallyBuilt("coder");
    // Forgets the requests made for the empty repository, so an empty log afterwards speaks for
    // the local model alone.
    hub.clearRequests();
    EXPECT_THROW(planner->makePlan(local), CatalogError);
    EXPECT_TRUE(hub.requests().empty()) << "a locally built model asks the hub nothing";
}

}  // namespace
}  // namespace corvane
