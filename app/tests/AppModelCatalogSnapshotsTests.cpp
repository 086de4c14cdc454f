// Putting a catalog snapshot in force: narrowing, preparations that survive, drafts, default
// budgets, and a repeated snapshot that notifies nobody.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

ModelCatalogSnapshot snapshotsOf(std::vector<ModelID> models) {
    return AppStateHarness::fixtureSnapshot(models, ModelCatalogSnapshot::Origin::cached);
}

// Holds a state with its orchestration connected. The harness is declared first, so it is
// destroyed after the model that was built from it.
struct SnapshotsWorld {
    AppStateHarness harness;
    std::shared_ptr<AppModel> model;
    explicit SnapshotsWorld(std::vector<ModelID> models = {ModelID::kimiK3, ModelID::deepseekV41Flash}) {
        harness.arguments.snapshot = snapshotsOf(models);
        model = harness.make();
        model->connectOrchestration();
    }
};

// Built once and shared. The tests look only at whether a key still has a census, so the figures
// serve as filler.
const ArtifactCensus& snapshotsCensus() {
    static const ArtifactCensus census({10, 20}, {10, 20}, 5, 5, 100, 4, 2, 2, 35);
    return census;
}

TEST(AppModelCatalogSnapshots, ApplyingTheSnapshotInForceNotifiesNobodyAndKeepsPreparations) {
    SnapshotsWorld world;
    // A first application brings the state to rest, so the one measured later is a true repeat.
    // The census is added afterwards for the same reason.
    world.model->applyCatalogSnapshot(world.model->snapshot.get());
    world.model->preparedArtifactCensuses.edit([](auto& c) { c.insert_or_assign(ModelID::kimiK3, snapshotsCensus()); });
    // A copy, not a reference, so the comparison after the second application is against the
    // earlier entries.
    const auto entries = world.model->entries.get();
    const auto before = world.model->observation().notificationCount();
    world.model->applyCatalogSnapshot(world.model->snapshot.get());
    EXPECT_EQ(world.model->observation().notificationCount(), before);
    EXPECT_EQ(world.model->entries.get(), entries);
    EXPECT_TRUE(world.model->preparedArtifactCensuses.get().contains(ModelID::kimiK3));
}

TEST(AppModelCatalogSnapshots, ChangedDescriptorDropsOnlyItsPreparations) {
    SnapshotsWorld world;
    world.model->preparedArtifactCensuses.edit([](auto& c) {
        c.insert_or_assign(ModelID::kimiK3, snapshotsCensus());
        c.insert_or_assign(ModelID::deepseekV41Flash, snapshotsCensus());
        // This identifier is in neither the old nor the new snapshot, so its descriptor counts as
        // unchanged and its census must stay.
        c.insert_or_assign(ModelID{"gone-from-both"}, snapshotsCensus());
    });
    auto next = world.model->snapshot.get();
    // Only the revision of one model is replaced; the repository stays the same. That alone must
    // be enough to drop what was prepared for it.
    for (auto& descriptor : next.models)
        if (descriptor.id == ModelID::kimiK3)
            descriptor = descriptor.replacingSource(
                std::get<ModelSource::HuggingFaceRepo>(descriptor.source.value).repo.repoID, std::string(40, 'e'));
    world.model->applyCatalogSnapshot(next);
    const auto& kept = world.model->preparedArtifactCensuses.get();
    EXPECT_FALSE(kept.contains(ModelID::kimiK3));
    EXPECT_TRUE(kept.contains(ModelID::deepseekV41Flash));
    EXPECT_TRUE(kept.contains(ModelID{"gone-from-both"}));
}

TEST(AppModelCatalogSnapshots, LocallyBuiltAndRepeatedDescriptorsAreNarrowedAway) {
    SnapshotsWorld world;
    auto next = snapshotsOf({ModelID::kimiK3, ModelID::deepseekV41Flash});
    auto local = next.models[0];
    local.id = ModelID{"local-only"};
    local.source = ModelSource::locallyBuilt("tool");
    // Shares its identifier with the first model and differs in the display name, which later
    // shows which of the two was kept: the earlier one.
    auto repeated = next.models[0];
    repeated.displayName = "Second copy";
    next.models.push_back(local);
    next.models.push_back(repeated);
    world.model->applyCatalogSnapshot(next);
    // Four descriptors went in and two remain, one removed as locally built and one as a repeat.
    // The snapshot in force is narrowed in the same way as the entries.
    ASSERT_EQ(world.model->entries.get().size(), 2u);
    EXPECT_FALSE(world.model->catalogEntry(ModelID{"local-only"}));
    EXPECT_NE(world.model->catalogEntry(ModelID::kimiK3)->descriptor.displayName, "Second copy");
    EXPECT_EQ(world.model->snapshot.get().models.size(), 2u);
}

TEST(AppModelCatalogSnapshots, DraftsOfDepartedModelsGoUnlessTheyHoldWork) {
    SnapshotsWorld world;
    ASSERT_TRUE(world.model->downloadDrafts.get().contains(ModelID::kimiK3));
    ASSERT_TRUE(world.model->downloadDrafts.get().contains(ModelID::deepseekV41Flash));
    // Gives this draft a destination and a waiting state, so it holds work, while the other draft
    // stays untouched.
    world.model->downloadDrafts.get().at(ModelID::deepseekV41Flash)->setDestinationPath(std::string("/x"));
    world.model->downloadDrafts.get()
        .at(ModelID::deepseekV41Flash)
        ->setState(DownloadState{DownloadState::AwaitingDestination{}});
    // An empty catalog makes both models depart at once. The idle draft goes; the one with work
    // stays but is marked stale.
    world.model->applyCatalogSnapshot(snapshotsOf({}));
    EXPECT_FALSE(world.model->downloadDrafts.get().contains(ModelID::kimiK3));
    ASSERT_TRUE(world.model->downloadDrafts.get().contains(ModelID::deepseekV41Flash));
    EXPECT_TRUE(world.model->downloadDrafts.get().at(ModelID::deepseekV41Flash)->catalogEntryIsStale());
    // A model that returns gets a draft again, though its earlier one was removed.
    world.model->applyCatalogSnapshot(snapshotsOf({ModelID::kimiK3}));
    EXPECT_TRUE(world.model->downloadDrafts.get().contains(ModelID::kimiK3));
}

TEST(AppModelCatalogSnapshots, DefaultBudgetsSkipStreamingModelsStoredValuesAndUnknownFigures) {
    // Starts from an empty catalog and cleared budgets, so a budget found later can only come from
    // the snapshot applied below.
    SnapshotsWorld world(std::vector<ModelID>{});
    auto defaults = world.model->defaults();
    defaults.budgetBytes.clear();
    world.model->setDefaults(defaults);

    auto next = snapshotsOf({ModelID::kimiK3, ModelID::deepseekV41Flash, ModelID::deepseekV4Flash});
    auto unknown = next.models[0];
    unknown.id = ModelID{"unknown-figures"};
    // A repository that the memory figures don't know, so no default can be worked out and none
    // may be stored.
    unknown.source = ModelSource::huggingFaceRepo({"someone/else", std::string(40, 'a')});
    next.models.push_back(unknown);
    world.model->applyCatalogSnapshot(next);
    const auto& budgets = world.model->defaults().budgetBytes;
    ASSERT_TRUE(budgets.contains(ModelID::kimiK3.rawValue));
    const auto k3 = world.model->catalogEntry(ModelID::kimiK3)->memory;
    // The default is the first figure available: the required minimum, then the minimum on record,
    // then the floor total. With no required minimum and 30 on record, the budget would be 30.
    EXPECT_EQ(budgets.at(ModelID::kimiK3.rawValue),
              k3.requiredMinimumBudgetBytes.value_or(k3.onRecordMinimumBudgetBytes.value_or(k3.floorTotalBytes())));
    // Streaming models are given no default budget, so these two must have no key rather than a
    // zero.
    EXPECT_FALSE(budgets.contains(ModelID::deepseekV41Flash.rawValue));
    EXPECT_FALSE(budgets.contains(ModelID::deepseekV4Flash.rawValue));
    EXPECT_FALSE(budgets.contains("unknown-figures"));

    defaults = world.model->defaults();
    // A value no default would plausibly match, so finding it after the same snapshot is applied
    // again shows that stored budgets are not overwritten.
    defaults.budgetBytes[ModelID::kimiK3.rawValue] = 7;
    world.model->setDefaults(defaults);
    world.model->applyCatalogSnapshot(next);
    EXPECT_EQ(world.model->defaults().budgetBytes.at(ModelID::kimiK3.rawValue), 7u);
}

TEST(AppModelCatalogSnapshots, InstalledModelsAndAssessmentsFollow) {
    SnapshotsWorld world;
    const auto next = snapshotsOf({ModelID::kimiK3});
    world.model->applyCatalogSnapshot(next);
    // Compared with the snapshot in force and not with next, because narrowing may change what was
    // passed in.
    EXPECT_EQ(world.model->installed()->catalog(), world.model->snapshot.get());
    EXPECT_EQ(world.model->assessments()->catalog(), world.model->snapshot.get());
    EXPECT_FALSE(world.model->divergences.get().empty());
}

}  // namespace
}  // namespace corvane
