// The catalog pages' source over a real application state built over temporary folders.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"
#include "ui/catalog/AppCatalogSource.hpp"
#include "ui/model-page/ModelPageSource.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// Meets the source's need for a revealer without opening a folder window during a test.
class AppCatalogSourceRevealer : public FolderRevealer {
public:
    void reveal(const std::string&) override {}
};

TEST(AppCatalogSource, GathersTheStateIntoItsInputs) {
    AppStateHarness harness;
    // Set before make(), so that the state built there has the one catalog entry the lookups below
    // expect.
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    auto model = harness.make();
    harness.settle();
    AppCatalogSource source(model, std::make_shared<AppCatalogSourceRevealer>());

    CatalogInputs inputs = source.inputs();
    EXPECT_EQ(inputs.isCatalogLoading, model->isCatalogLoading());
    EXPECT_EQ(inputs.allowsLiveCatalogRefresh, model->allowsLiveCatalogRefresh());
    EXPECT_EQ(inputs.snapshotOrigin, model->snapshot.get().origin);
    EXPECT_TRUE(inputs.registeredLocations.empty());
    EXPECT_TRUE(inputs.localModelEntries.empty()) << "nothing is installed";
    EXPECT_FALSE(inputs.destinationConversation);
    EXPECT_FALSE(inputs.catalogError);

    // Fatal, because the entry is dereferenced further down. An unknown ID gives an empty entry,
    // and its download state reads as not started.
    ASSERT_TRUE(source.catalogEntry(ModelID::kimiK3));
    EXPECT_FALSE(source.catalogEntry(ModelID{"no-such-model"}));
    EXPECT_TRUE(
        std::holds_alternative<DownloadState::NotStarted>(source.downloadState(ModelID{"no-such-model"}).value));
    EXPECT_EQ(source.fitness(*source.catalogEntry(ModelID::kimiK3)),
              model->platformFitness(source.catalogEntry(ModelID::kimiK3)->descriptor));
    EXPECT_FALSE(source.latestSecondsPerToken(ModelID::kimiK3)) << "no run measured it";
    // The list's figure is the newest run record's, the one the model page's "Last run" shows.
    RunRecord older;
    older.model = ModelID::kimiK3;
    older.secondsPerToken = 0.052;
    older.budgetRespected = true;
    // Copied from the older record with just the speed changed, so the place in the history list
    // is what tells the two apart.
    RunRecord newest = older;
    newest.secondsPerToken = 0.044;
    // The newest record goes first. The expected 0.044 rules out both the last record, 0.052, and
    // an average, 0.048.
    model->history.set({newest, older});
    EXPECT_EQ(source.latestSecondsPerToken(ModelID::kimiK3), std::optional(0.044));
    model->history.set({});

    model->catalogError.set(CatalogError(CatalogError::MalformedResponse{"broken"}));
    model->visualReviewNotice.set(std::string("Review"));
    // Gathered again, because the first inputs were taken before the error and the notice were
    // set.
    inputs = source.inputs();
    ASSERT_TRUE(inputs.catalogError);
    EXPECT_EQ(*inputs.catalogError, std::string(model->catalogError.get()->what()));
    EXPECT_EQ(inputs.visualReviewNotice, "Review");
}

// Pairs the page's sort order with the state's own enum, so the test covers the translation in
// both directions.
struct AppCatalogSortCase {
    const char* name;
    CatalogSortOrder chosen;
    AppModel::CatalogSort stored;
};

// GoogleTest finds this function by argument-dependent lookup and names the case in its output;
// otherwise it would print the struct's raw bytes.
void PrintTo(const AppCatalogSortCase& c, std::ostream* out) { *out << c.name; }

class AppCatalogSorts : public ::testing::TestWithParam<AppCatalogSortCase> {};

TEST_P(AppCatalogSorts, ReachTheStateAndReadBack) {
    AppStateHarness harness;
    auto model = harness.make();
    AppCatalogSource source(model, std::make_shared<AppCatalogSourceRevealer>());
    int changes = 0;
    // The returned observation keeps the callback registered, so it is held in a variable until
    // the reset below.
    auto observation = source.observe([&] { ++changes; });
    source.setCatalogSort(GetParam().chosen);
    EXPECT_EQ(model->catalogSort.get(), GetParam().stored);
    EXPECT_EQ(source.inputs().catalogSort, GetParam().chosen);
    observation.reset();
    // Counted after the reset, so a callback that was still registered would raise the number when
    // the history changes.
    const int seen = changes;
    model->history.set({RunRecord{}});
    EXPECT_EQ(changes, seen) << "a released observation hears nothing";
}

// The name becomes part of the test's name, so it must be unique and hold just letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, AppCatalogSorts,
    ::testing::Values(AppCatalogSortCase{"Name", CatalogSortOrder::name, AppModel::CatalogSort::name},
                      AppCatalogSortCase{"Size", CatalogSortOrder::size, AppModel::CatalogSort::size}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppCatalogSource, SharesOneModelPageSource) {
    AppStateHarness harness;
    auto model = harness.make();
    AppCatalogSource source(model, std::make_shared<AppCatalogSourceRevealer>());
    const auto first = source.modelPageSource();
    ASSERT_NE(first, nullptr);
    // Compares the pointers, so a second source that gave equal answers would still fail.
    EXPECT_EQ(source.modelPageSource(), first);
}

}  // namespace
}  // namespace corvane
