// Preparations after a storage scan and the Qwen4 publication refresh at launch.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"
#include "app/testing/ChatTurnHarness.hpp"
#include "hub/testing/InProcessTransport.hpp"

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

// A model whose catalog entry states no memory figures (the sample model: a K3 entry for an artifact
// of another size than the catalog's) is priced from its installed copy once a scan finds it: its
// runtime prepares the copy, and the dial's plan takes the measured census instead of zeros.
TEST(AppModelScanPreparations, AModelWithoutCatalogFiguresIsPricedFromItsInstalledCopy) {
    const ArtifactCensus census({40'000'000, 60'000'000}, {40'000'000, 60'000'000}, 8'000'000, 2'000'000, 1'000'000, 32,
                                2, 2, 50'000'000);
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
    EXPECT_GT(priced->bytesReadPerToken(), 0u);
    EXPECT_GT(priced->profile.planMinimumBytes(), 0u);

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
