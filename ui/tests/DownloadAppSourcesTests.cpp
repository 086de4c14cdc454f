// The download views' seams over a real application state built over temporary folders.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"
#include "ui/downloads/AppDestinationPicker.hpp"
#include "ui/downloads/AppDownloadViewSources.hpp"

namespace corvane {
namespace {

TEST(DownloadAppSources, ReadTheApplicationState) {
    testing::AppStateHarness harness;
    // The snapshot has to be in the arguments before make() builds the state from them, and the
    // state is settled before anything is read from it.
    harness.arguments.snapshot = testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    auto model = harness.make();
    harness.settle();

    auto picker = makeAppDestinationPickerServices(model);
    const auto entry = picker->catalogEntry(ModelID::kimiK3);
    ASSERT_TRUE(entry);
    // Answers are compared with the model's own, so the test holds whatever the fixture contains;
    // the unknown id after it must give an empty result.
    EXPECT_EQ(entry, model->catalogEntry(ModelID::kimiK3));
    EXPECT_FALSE(picker->catalogEntry(ModelID{"no-such-model"}));
    EXPECT_EQ(picker->hasRuntime(ModelID{"no-such-model"}), false);
    EXPECT_EQ(picker->storage(), model->storage());
    EXPECT_EQ(picker->downloadStartBlocker(ModelID::kimiK3), model->downloadStartBlocker(ModelID::kimiK3));
    EXPECT_EQ(picker->preparedDownloadController(ModelID{"no-such-model"}), nullptr);

    auto detail = makeAppDownloadDetailSource(model);
    EXPECT_TRUE(detail->transfers(ModelID::kimiK3).empty());
    EXPECT_FALSE(detail->destinationOfJob(DownloadJobID::random()));
    // The returned optional holds the reason for a refusal, so having a value means that the
    // transfer was not forgotten.
    EXPECT_TRUE(detail->forgetTransfer(DownloadJobID::random()).has_value()) << "an unknown job is refused in words";

    auto page = makeAppDownloadsPageSource(model);
    EXPECT_EQ(page->transferPresentations(), model->transferPresentations());
    EXPECT_EQ(page->restoresPersistedDownloads(), model->restoresPersistedDownloads());
    EXPECT_FALSE(page->controller(DownloadJobID::random()));
    int changes = 0;
    page->setOnChange([&] { ++changes; });
    // A change to an unrelated part of the state, the run history, is enough to notify the page.
    // One change may notify more than once, so at least one is asked for.
    model->history.set({RunRecord{}});
    EXPECT_GE(changes, 1);
    // The count so far is kept because the test doesn't fix its exact number; after the observer
    // is cleared it must stay as it is.
    const int seen = changes;
    page->setOnChange({});
    model->history.set({});
    EXPECT_EQ(changes, seen) << "a cleared observer hears nothing";
}

TEST(DownloadAppSources, PickerSheetForAModel) {
    testing::AppStateHarness harness;
    harness.arguments.snapshot = testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    auto model = harness.make();
    harness.settle();
    int started = 0;
    // The caller owns the returned sheet, so a unique_ptr holds it here.
    std::unique_ptr<DestinationPicker> sheet(makeAppDestinationPicker(
        model, ModelID::kimiK3, std::nullopt, [&] { ++started; }, nullptr, nullptr));
    EXPECT_EQ(sheet->model().model(), ModelID::kimiK3);
    EXPECT_EQ(sheet->model().entry(), model->catalogEntry(ModelID::kimiK3));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // Building the sheet must not run the callback for a started download.
    EXPECT_EQ(started, 0);
}

}  // namespace
}  // namespace corvane
