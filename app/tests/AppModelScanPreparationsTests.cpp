// Preparations after a storage scan and the Qwen4 publication refresh at launch.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/installed/InstalledArtifactAccessError.hpp"
#include "app/testing/AppStateHarness.hpp"
#include "app/testing/ChatTurnHarness.hpp"
#include "hub/testing/InProcessTransport.hpp"
#include "run-control/runtimes/K3CodedDevelopmentBinding.hpp"
#include "verification/unpublished/UnpublishedTreeTransport.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

std::shared_ptr<Qwen4Binding> scanPreparationsOfflineBinding() {
    auto transport = std::make_shared<testing::InProcessTransport>(
        [](const HTTPRequest&) -> HTTPResponse { throw std::runtime_error("offline"); });
    return std::make_shared<Qwen4Binding>(transport, nullptr);
}

TEST(AppModelScanPreparations, Qwen4PublicationRefreshRunsOnceAtATimeAndRecordsItsFailure) {
    AppStateHarness harness;
    harness.arguments.qwen4 = scanPreparationsOfflineBinding();
    auto model = harness.make();
    auto task = model->refreshQwen4Publication();
    ASSERT_TRUE(task);
    EXPECT_TRUE(model->qwen4()->isPreparing());
    EXPECT_EQ(model->refreshQwen4Publication(), nullptr);
    harness.main.pumpUntil([&] { return task->isFinished(); });
    EXPECT_FALSE(model->qwen4()->isPreparing());
    ASSERT_TRUE(model->qwen4()->refusal());
    EXPECT_NE(model->qwen4()->refusal()->find("offline"), std::string::npos);
}

TEST(AppModelScanPreparations, WithoutBindingsOrRuntimesAReportPreparesNothing) {
    AppStateHarness harness;
    harness.arguments.snapshot =
        AppStateHarness::fixtureSnapshot({ModelID::deepseekV41Flash}, ModelCatalogSnapshot::Origin::cached);
    auto model = harness.make();
    EXPECT_EQ(model->refreshQwen4Publication(), nullptr);
    DiscoveredArtifact copy;
    copy.rootPath = "/v/v41";
    copy.model = ModelID::deepseekV41Flash;
    copy.verification = ArtifactVerification::fullyVerified;
    LocationScan scan;
    scan.rootPath = "/v";
    scan.isMounted = true;
    scan.artifacts = {copy};
    DiscoveryReport report;
    report.locations = {scan};
    model->installedReportDidChange(report);
    harness.settle();
    EXPECT_TRUE(model->preparedDeepSeekLadders.get().empty());
    EXPECT_TRUE(model->preparedQwen4Ladders.get().empty());
    EXPECT_EQ(model->installedReference(ModelID::deepseekV41Flash), std::nullopt);
}

// A hub that serves every repository's tree as one file, at whatever revision is asked, counting
// the requests; `offline` makes every request fail.
struct ScanPreparationsHub {
    std::atomic<int> requests{0};
    bool offline = false;
    std::shared_ptr<testing::InProcessTransport> transport =
        std::make_shared<testing::InProcessTransport>([this](const HTTPRequest& request) -> HTTPResponse {
            ++requests;
            if (offline) throw std::runtime_error("offline");
            const std::string url = request.url.text();
            const auto revisionAt = url.find("/revision/");
            if (revisionAt != std::string::npos) {
                const std::string revision = url.substr(revisionAt + 10, 40);
                return testing::jsonResponse("{\"sha\":\"" + revision +
                                             "\",\"siblings\":[{\"rfilename\":\"index.json\"}]}");
            }
            return testing::jsonResponse("[{\"type\":\"file\",\"path\":\"index.json\",\"size\":3,\"oid\":\"" +
                                         std::string(40, 'a') + "\"}]");
        });
    std::shared_ptr<K3CodedDevelopmentBinding> binding =
        std::make_shared<K3CodedDevelopmentBinding>(std::make_shared<UnpublishedTreeTransport>(transport));
};

DiscoveredArtifact scanPreparationsCodedCopy(std::string rootPath, std::string repository) {
    DiscoveredArtifact copy;
    copy.rootPath = std::move(rootPath);
    copy.index.codedFormatVersion = 2;
    ArtifactSourceRepo source;
    source.repoID = std::move(repository);
    copy.index.repositories = {source};
    return copy;
}

LocationScan scanPreparationsLocation(std::string rootPath, std::vector<DiscoveredArtifact> artifacts) {
    LocationScan scan;
    scan.rootPath = std::move(rootPath);
    scan.isMounted = true;
    // As a scan reports them: each copy names the location it was found in.
    for (DiscoveredArtifact& artifact : artifacts) artifact.locationPath = scan.rootPath;
    scan.artifacts = std::move(artifacts);
    return scan;
}

// The first candidate in report order is taken: a recognised copy never is, another letter case of
// the upstream repository still is. Its location has no storage key, so the build refuses with the
// missing-authority text naming that location, and the binding is idle again for the next report.
TEST(AppModelScanPreparations, TheFirstCodedK3CandidateIsBuiltAndItsRefusalKept) {
    AppStateHarness harness;
    ScanPreparationsHub hub;
    harness.arguments.codedDevelopment = hub.binding;
    auto model = harness.make();

    DiscoveredArtifact recognised = scanPreparationsCodedCopy("/a/known", "moonshotai/Kimi-K3");
    recognised.model = ModelID::kimiK3;
    DiscoveredArtifact otherRepository = scanPreparationsCodedCopy("/a/other", "someone/Other");
    DiscoveredArtifact uncoded = scanPreparationsCodedCopy("/a/raw", "moonshotai/Kimi-K3");
    uncoded.index.codedFormatVersion.reset();
    DiscoveryReport report;
    report.locations = {scanPreparationsLocation("/a", {recognised, otherRepository, uncoded}),
                        scanPreparationsLocation("/b", {scanPreparationsCodedCopy("/b/first", "MOONSHOTAI/kimi-k3"),
                                                        scanPreparationsCodedCopy("/b/second", "moonshotai/Kimi-K3")}),
                        scanPreparationsLocation("/c", {scanPreparationsCodedCopy("/c/third", "moonshotai/Kimi-K3")})};
    model->installed()->setReport(report);
    model->installedReportDidChange(report);
    EXPECT_TRUE(hub.binding->isPreparing());
    // A second report while the tree is fetched starts nothing.
    model->installedReportDidChange(report);
    harness.main.pumpUntil([&] { return !hub.binding->isPreparing(); });
    harness.settle();
    EXPECT_EQ(hub.requests.load(), 2) << "one tree page and one revision record";
    ASSERT_TRUE(hub.binding->refusal());
    EXPECT_EQ(*hub.binding->refusal(),
              InstalledArtifactAccessError(InstalledArtifactAccessError::MissingStorageAuthority{"/b"}).what());
    EXPECT_FALSE(hub.binding->descriptor());

    // Idle again: the next report with a candidate tries again.
    model->installedReportDidChange(report);
    harness.main.pumpUntil([&] { return !hub.binding->isPreparing(); });
    harness.settle();
    EXPECT_EQ(hub.requests.load(), 4);
}

TEST(AppModelScanPreparations, ACodedK3TreeThatCannotBeFetchedKeepsTheHubsWordsAndAReportWithoutACandidateWaits) {
    AppStateHarness harness;
    ScanPreparationsHub hub;
    hub.offline = true;
    harness.arguments.codedDevelopment = hub.binding;
    auto model = harness.make();

    DiscoveredArtifact recognised = scanPreparationsCodedCopy("/a/known", "moonshotai/Kimi-K3");
    recognised.model = ModelID::kimiK3Coded;
    DiscoveryReport none;
    none.locations = {scanPreparationsLocation("/a", {recognised})};
    model->installedReportDidChange(none);
    EXPECT_FALSE(hub.binding->isPreparing());
    EXPECT_EQ(hub.requests.load(), 0);

    DiscoveryReport report;
    report.locations = {scanPreparationsLocation("/b", {scanPreparationsCodedCopy("/b/x", "moonshotai/Kimi-K3")})};
    model->installed()->setReport(report);
    model->installedReportDidChange(report);
    harness.main.pumpUntil([&] { return !hub.binding->isPreparing(); });
    harness.settle();
    ASSERT_TRUE(hub.binding->refusal());
    EXPECT_NE(hub.binding->refusal()->find("offline"), std::string::npos) << *hub.binding->refusal();
    EXPECT_TRUE(model->entries.get().empty() || !model->catalogEntry(ModelID::kimiK3Coded))
        << "a failed binding never changes the catalog";
}

// A model whose catalog entry states no memory figures (the sample model: a K3 entry for an artifact
// of another size than the catalog's) is priced from its installed copy once a scan finds it: its
// runtime prepares the copy, and the dial's plan takes the measured census instead of zeros.
TEST(AppModelScanPreparations, AModelWithoutCatalogFiguresIsPricedFromItsInstalledCopy) {
    const ArtifactCensus census({40'000'000, 60'000'000}, {40'000'000, 60'000'000}, 8'000'000, 2'000'000, 1'000'000, 32,
                                2, 2, 110'000'000);
    testing::ChatTurnHarness h(true, [census](testing::ChatTurnHarness& self) {
        ModelRuntime runtime = self.runtime();
        runtime.preparation = [scripted = runtime.preparation, census](
                                  const ArtifactReference& reference, const Conversation& conversation,
                                  const std::optional<std::filesystem::path>& sessionFile) {
            PreparedModelRuntime prepared = scripted(reference, conversation, sessionFile);
            prepared.artifactCensus = census;
            return prepared;
        };
        return runtime;
    });
    ModelCatalogSnapshot sample = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    sample.models.front().payloadBytes = 213'000'000;
    h.model->applyCatalogSnapshot(sample);
    ASSERT_EQ(h.model->catalogEntry(ModelID::kimiK3)->memory.provenance, MemoryProfile::Provenance::unknown);
    const Uuid id = h.addChat();
    const auto unpriced = h.model->budgetPlan(*h.model->conversation(id));
    ASSERT_TRUE(unpriced);
    EXPECT_EQ(unpriced->profile.provenance, MemoryProfile::Provenance::unknown);
    EXPECT_EQ(unpriced->bytesReadPerToken(), 0u);

    h.model->installedReportDidChange(h.copyReport());
    h.harness.settle();
    EXPECT_EQ(h.preparations, 1);
    const auto priced = h.model->budgetPlan(*h.model->conversation(id));
    ASSERT_TRUE(priced);
    EXPECT_EQ(priced->profile.provenance, MemoryProfile::Provenance::measured);
    EXPECT_EQ(priced->profile.census, census);
    ASSERT_GT(priced->profile.planMinimumBytes(), 0u);
    // The chat's budget was stated while the model was unpriced; at the priced minimum the dial has
    // a read figure to show.
    EXPECT_GT(priced->withBudget(priced->profile.planMinimumBytes()).bytesReadPerToken(), 0u);

    // Measured once: a later report leaves it, and a model with catalog figures is never prepared.
    h.model->installedReportDidChange(h.copyReport());
    EXPECT_EQ(h.preparations, 1);
    h.model->applyCatalogSnapshot(AppStateHarness::fixtureSnapshot({ModelID::kimiK3}));
    h.model->preparedArtifactCensuses.set({});
    h.model->installedReportDidChange(h.copyReport());
    EXPECT_EQ(h.preparations, 1);
}

}  // namespace
}  // namespace corvane
