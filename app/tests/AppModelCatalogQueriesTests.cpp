// The state object's catalog queries, run availability and default plans, over a state built by
// the test harness.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// The snapshot must be in the arguments before make() builds the state from them. The origin
// matters to callers: a bundled snapshot leaves the catalog loading.
std::shared_ptr<AppModel> catalogQueriesState(AppStateHarness& harness, ModelCatalogSnapshot::Origin origin) {
    harness.arguments.snapshot =
        AppStateHarness::fixtureSnapshot({ModelID::kimiK3, ModelID::deepseekV41Flash}, origin);
    return harness.make();
}

// The location is fixed to "/volume" to match the scan that carries the copy, so the root passed
// in should lie beneath it.
DiscoveredArtifact catalogQueriesCopy(const ModelID& model, const std::string& root) {
    DiscoveredArtifact copy;
    copy.rootPath = root;
    copy.locationPath = "/volume";
    copy.model = model;
    copy.verification = ArtifactVerification::fullyVerified;
    return copy;
}

TEST(AppModelCatalogQueries, LocalEntriesFollowTheScanAndTheChosenSort) {
    AppStateHarness harness;
    auto model = catalogQueriesState(harness, ModelCatalogSnapshot::Origin::cached);
    EXPECT_TRUE(model->localModelEntries().empty());
    DiscoveryReport report;
    LocationScan scan;
    scan.rootPath = "/volume";
    // The volume is marked as away, yet its copy still has to produce a local entry. Being local
    // follows from the scan report, not from the mount state.
    scan.isMounted = false;
    scan.artifacts = {catalogQueriesCopy(ModelID::deepseekV41Flash, "/volume/v41")};
    report.locations = {scan};
    model->installed()->setReport(report);
    const auto local = model->localModelEntries();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].descriptor.id, ModelID::deepseekV41Flash);

    model->catalogSort.set(AppModel::CatalogSort::name);
    const auto byName = model->sortedEntries();
    // Stops the test before the two indexed reads below if an entry is missing.
    ASSERT_EQ(byName.size(), 2u);
    EXPECT_LT(byName[0].descriptor.displayName, byName[1].descriptor.displayName);
}

TEST(AppModelCatalogQueries, LoadingEndsOnceWithTwoChanges) {
    AppStateHarness harness;
    auto model = catalogQueriesState(harness, ModelCatalogSnapshot::Origin::bundled);
    EXPECT_TRUE(model->isCatalogLoading());
    // The published list stays empty while loading, although the bundled snapshot already holds
    // two models.
    EXPECT_TRUE(model->sortedPublishedModels().empty());
    // Raised first so that finishing has a running refresh to end. Differences in the counter are
    // compared because building the state may already have sent notifications.
    model->isRefreshingPublishedModels.set(true);
    const auto before = model->observation().notificationCount();
    model->finishPublishedModelLoad();
    EXPECT_EQ(model->observation().notificationCount() - before, 2u);
    EXPECT_FALSE(model->isCatalogLoading());
    const auto again = model->observation().notificationCount();
    // Finishing again has nothing left to change, so observers must not hear of it.
    model->finishPublishedModelLoad();
    EXPECT_EQ(model->observation().notificationCount(), again);
}

TEST(AppModelCatalogQueries, ModelsWithoutRuntimesHaveNoRunnerAndNoCapabilities) {
    AppStateHarness harness;
    auto model = catalogQueriesState(harness, ModelCatalogSnapshot::Origin::cached);
    const auto entry = model->catalogEntry(ModelID::kimiK3);
    ASSERT_TRUE(entry);
    EXPECT_EQ(model->platformFitness(entry->descriptor).verdict, PlatformFitness::Verdict::noRunner);
    EXPECT_EQ(model->modelRuntime(ModelID::kimiK3), std::nullopt);
    // The two answers differ in what is known: this model is in the catalog but no scan has found
    // a copy, while the next identifier isn't in the catalog at all.
    EXPECT_EQ(model->runAvailability(ModelID::kimiK3), ModelRunAvailability::notFoundByScan);
    EXPECT_EQ(model->runAvailability(ModelID{"unknown"}), ModelRunAvailability::missingFromCatalog);
    EXPECT_TRUE(model->modelPickerChoices().empty());
}

TEST(AppModelCatalogQueries, PublishedModelStandsForItsEntryOnlyAtTheSameRevision) {
    AppStateHarness harness;
    auto model = catalogQueriesState(harness, ModelCatalogSnapshot::Origin::cached);
    const auto entry = model->catalogEntry(ModelID::deepseekV41Flash);
    ASSERT_TRUE(entry);
    // A reference into the entry, which therefore has to stay alive until the last use of repo.
    const auto& repo = std::get<ModelSource::HuggingFaceRepo>(entry->descriptor.source.value).repo;
    EXPECT_TRUE(model->catalogEntry(PublishedModelReference{ModelID::deepseekV41Flash, "x", repo}).has_value());
    // Same model and same repository, but another revision of forty "f" characters, so the
    // reference must not resolve to the entry. The name "x" is the same in both calls and plays no
    // part in the difference.
    EXPECT_FALSE(model->catalogEntry(PublishedModelReference{ModelID::deepseekV41Flash, "x",
                                                             {repo.repoID, std::string(40, 'f')}})
                     .has_value());
    // Absent on both sides counts as unchanged; present in the state but absent from the given
    // snapshot counts as changed. Preparations for models that no catalog lists survive a new
    // snapshot by the same rule.
    EXPECT_TRUE(model->descriptorUnchanged(ModelID{"absent"}, ModelCatalogSnapshot{}));
    EXPECT_FALSE(model->descriptorUnchanged(ModelID::kimiK3, ModelCatalogSnapshot{}));
}

TEST(AppModelBudgets, DefaultPlanUsesTheStoredBudgetAndTheTestHostCeiling) {
    AppStateHarness harness;
    // Has to be set before the state is made, since the ceiling expected below is the fixed
    // test-host figure.
    harness.context.runsAsTestHost = true;
    auto model = catalogQueriesState(harness, ModelCatalogSnapshot::Origin::cached);
    EXPECT_EQ(model->gpuResidencyCeilingBytes(), 26'800'603'136u);
    auto defaults = model->defaults();
    // Chosen far above the residency ceiling of 26'800'603'136, to show that the plan keeps the
    // stored budget as it is and reports the ceilings beside it instead of clamping.
    defaults.budgetBytes[ModelID::kimiK3.rawValue] = 99'000'000'000;
    model->setDefaults(defaults);
    const auto plan = model->makeBudgetPlan(ModelID::kimiK3);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->budgetBytes, 99'000'000'000u);
    EXPECT_EQ(plan->residencyCeilingBytes, 26'800'603'136u);
    EXPECT_EQ(plan->deviceCeilingBytes, model->device().processMemoryBudgetBytes);
    EXPECT_EQ(model->makeBudgetPlan(ModelID{"unknown"}), std::nullopt);
    EXPECT_EQ(model->qwen4DialLadder(), std::nullopt);
    EXPECT_EQ(model->qwen4BudgetPlan(1, 1, 0), std::nullopt);
}

}  // namespace
}  // namespace corvane
