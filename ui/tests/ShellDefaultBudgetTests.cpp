// The default budget page over a real state object: dial moves write one entry per model, persist,
// and the dial shows the new plan.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>
#include <nlohmann/json.hpp>

#include "app/testing/AppStateHarness.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/budget/ReadAheadSection.hpp"
#include "ui/shell/DefaultBudgetPage.hpp"

namespace corvane {
namespace {

// Commits dial values and clicks read-ahead buttons on the default budget page, then follows each
// change into the model's defaults and on into the stored preference data. The plan and catalog
// entry are taken from the model first, as the page is built from both. Each change is settled
// before the stored data is read.
TEST(ShellDefaultBudgetPage, TwoMovesStoreOneEntryPersistAndRedrawTheDial) {
    testing::AppStateHarness harness;
    harness.arguments.snapshot =
        testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3, ModelID::deepseekV41Flash});
    auto model = harness.make();
    NewChatDefaults defaults = model->defaults();
    // An entry for a second model, present before the page exists. Moving the first model's dial
    // must leave it alone, so the map ends with two entries.
    defaults.budgetBytes[ModelID::deepseekV41Flash.rawValue] = 12'000'000'000;
    model->setDefaults(defaults);

    const auto plan = model->makeBudgetPlan(ModelID::kimiK3);
    const auto entry = model->catalogEntry(ModelID::kimiK3);
    ASSERT_TRUE(plan && entry);
    DefaultBudgetPage page(model, *plan, *entry);
    page.resize(900, 700);
    page.show();

    page.dialView()->commit(20'000'000'000);
    // Replaces the 20 billion just committed for the same model, so a second entry or a kept first
    // value would fail below.
    page.dialView()->commit(24'000'000'000);
    harness.settle();

    EXPECT_EQ(model->defaults().budgetBytes.at(ModelID::kimiK3.rawValue), 24'000'000'000u);
    EXPECT_EQ(model->defaults().budgetBytes.at(ModelID::deepseekV41Flash.rawValue), 12'000'000'000u);
    EXPECT_EQ(model->defaults().budgetBytes.size(), 2u);
    EXPECT_EQ(page.dialView()->plan().budgetBytes, 24'000'000'000u);
    const auto stored = harness.userDefaults->data(NewChatDefaults::defaultsKey);
    ASSERT_TRUE(stored);
    EXPECT_NE(std::string(stored->begin(), stored->end()).find("24000000000"), std::string::npos);
    // The page is 900 wide, so this shows the dial being held to its own limit and not stretched
    // to fill it.
    EXPECT_LE(page.dialView()->width(), 720);
}

TEST(ShellDefaultBudgetPage, ReadAheadOnlyForResidencyPlans) {
    testing::AppStateHarness harness;
    harness.arguments.snapshot = testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    auto model = harness.make();
    auto plan = model->makeBudgetPlan(ModelID::kimiK3);
    const auto entry = model->catalogEntry(ModelID::kimiK3);
    ASSERT_TRUE(plan && entry);
    // Only the strategy changes between the two pages, so it alone decides whether the section
    // exists.
    plan->strategy = BudgetPlan::Strategy::rungLadder;
    DefaultBudgetPage streaming(model, *plan, *entry);
    EXPECT_EQ(streaming.dialView()->readAhead(), nullptr);
    plan->strategy = BudgetPlan::Strategy::residency;
    DefaultBudgetPage resident(model, *plan, *entry);
    ASSERT_NE(resident.dialView()->readAhead(), nullptr);

    // Off is a depth of 0 for new chats, stored and persisted at once; Auto is no stated depth.
    resident.show();
    QTest::mouseClick(resident.dialView()->readAhead()->offButton(), Qt::LeftButton);
    harness.settle();
    EXPECT_EQ(model->defaults().deterministicReadAheadLayers, std::optional<std::int64_t>(0));
    const auto stored = harness.userDefaults->data(NewChatDefaults::defaultsKey);
    ASSERT_TRUE(stored);
    const auto persisted = nlohmann::json::parse(std::string(stored->begin(), stored->end()));
    // The fallback is null, which differs from 0, so a missing key cannot pass for a stored depth
    // of 0.
    EXPECT_EQ(persisted.value("deterministicReadAheadLayers", nlohmann::json()), nlohmann::json(0)) << persisted.dump();
    QTest::mouseClick(resident.dialView()->readAhead()->autoButton(), Qt::LeftButton);
    harness.settle();
    // Auto must clear the value: a 0 left behind would still mean Off.
    EXPECT_EQ(model->defaults().deterministicReadAheadLayers, std::nullopt);
}

}  // namespace
}  // namespace corvane
