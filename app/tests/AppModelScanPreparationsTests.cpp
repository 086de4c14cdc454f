// Preparations after a storage scan and the Qwen4 publication refresh at launch.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"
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

}  // namespace
}  // namespace corvane
