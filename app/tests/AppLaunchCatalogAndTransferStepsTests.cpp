// A live launch with the catalog and transfer steps filled: drafts wired to the state, the saved
// downloads restored, the published models and the Qwen4 publication asked for (offline here).
#include <gtest/gtest.h>

#include "app/orchestration/LaunchSteps.hpp"
#include "app/testing/AppLaunchHarness.hpp"

namespace corvane {
namespace {

using testing::AppLaunchHarness;

TEST(AppLaunchCatalogAndTransferSteps, RunTheirStepsAtLaunch) {
    AppLaunchHarness harness;
    auto environment = harness.environment();
    addCatalogAndTransferLaunchSteps(environment.orchestration);
    harness.model = AppModel::makeLive(std::move(environment));
    auto& model = *harness.model;
    EXPECT_TRUE(model.isRecoveringDownloads.get());
    harness.settle();

    // The restore ran over the empty job folder and ended cleanly.
    EXPECT_FALSE(model.isRecoveringDownloads.get());
    EXPECT_TRUE(model.didCompleteDownloadRestore.get());
    EXPECT_EQ(model.downloadServiceError.get(), std::nullopt);
    // The published-model refresh ran (no saved catalog) and failed offline, ending the load.
    EXPECT_TRUE(model.didAttemptPublishedModelLoadThisLaunch.get());
    EXPECT_TRUE(model.catalogError.get().has_value());
    EXPECT_TRUE(model.hasCompletedPublishedModelLoad.get());
    ASSERT_TRUE(model.qwen4());
    EXPECT_FALSE(model.qwen4()->isPreparing());
    EXPECT_TRUE(model.qwen4()->refusal().has_value());
    EXPECT_FALSE(model.hasDownloadActivity());
}

}  // namespace
}  // namespace corvane
