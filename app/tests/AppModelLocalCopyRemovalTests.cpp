// The state object's removal of a local copy: a refusal kept as the outcome, and a removal that
// forgets the copy's transfers and reports what it removed.
#include <gtest/gtest.h>

#include "app/testing/LocalCopyRemovalWorld.hpp"

namespace corvane {
namespace {

using testing::RemovalStateWorld;

TEST(AppModelLocalCopyRemoval, RefusalBecomesTheOutcome) {
    RemovalStateWorld world;
    world.model->isRecoveringDownloads.set(true);
    EXPECT_EQ(world.remove(), false);
    EXPECT_EQ(world.model->removalOutcome(world.copy), "Wait for saved downloads to finish restoring.");
    EXPECT_EQ(world.model->localCopyRemovalInFlight.get(), std::nullopt);
}

TEST(AppModelLocalCopyRemoval, RemovalForgetsTheCopysTransfersAndReportsTheCount) {
    RemovalStateWorld world;
    const auto job = DownloadJobID::random();
    auto controller = world.model->makeDownloadController(*world.model->catalogEntry(ModelID::deepseekV41Flash));
    controller->setJobID(job);
    controller->setState(DownloadState{DownloadState::Cancelled{}});
    controller->setDestinationPath(world.copy.rootPath + "/");
    world.model->downloadJobs.edit([&](auto& jobs) { jobs[job] = controller; });
    EXPECT_EQ(world.model->removalBlocker(world.copy), std::nullopt);
    EXPECT_EQ(world.remove(), true);
    EXPECT_EQ(world.model->removalOutcome(world.copy), "Removed not measured in 12,345 items.");
    EXPECT_FALSE(world.model->downloadJobs.get().contains(job));
    EXPECT_EQ(world.model->localCopyRemovalInFlight.get(), std::nullopt);
}

}  // namespace
}  // namespace corvane
