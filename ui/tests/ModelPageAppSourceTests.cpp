// The model page's source over a real application state built over temporary folders.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"
#include "ui/model-page/AppModelPageSource.hpp"
#include "ui/model-page/ModelPageSections.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// Keeps the paths it is asked to show and opens nothing, so the test can check what reached it.
class ModelPageRecordingRevealer : public FolderRevealer {
public:
    std::vector<std::string> paths;
    void reveal(const std::string& path) override { paths.push_back(path); }
};

TEST(ModelPageAppSource, GathersACatalogModelWithNothingHere) {
    AppStateHarness harness;
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    auto model = harness.make();
    // The application state is left to settle before the source reads it.
    harness.settle();
    auto revealer = std::make_shared<ModelPageRecordingRevealer>();
    AppModelPageSource source(model, revealer);

    const auto inputs = source.inputs(ModelID::kimiK3);
    ASSERT_TRUE(inputs.entry);
    EXPECT_EQ(inputs.entry->descriptor.id, ModelID::kimiK3);
    EXPECT_TRUE(inputs.copies.empty());
    EXPECT_EQ(inputs.availability, model->runAvailability(ModelID::kimiK3));
    EXPECT_EQ(
        ModelDetailPageSections::sections(inputs),
        (std::vector<ModelPageSection>{ModelPageSection::header, ModelPageSection::transfer, ModelPageSection::about}));
    // An unknown id gives inputs without an entry, not an error.
    EXPECT_EQ(source.inputs(ModelID{"no-such-model"}).entry, std::nullopt);

    int changes = 0;
    auto observation = source.observe([&] { ++changes; });
    model->history.set({RunRecord{}});
    // The number of notifications for one change is left open; that there is at least one is what
    // counts.
    EXPECT_GE(changes, 1);
    const int seen = changes;
    // Dropping the handle ends the observation, so it must be kept for as long as changes are
    // wanted.
    observation.reset();
    model->history.set({});
    EXPECT_EQ(changes, seen) << "a released observation hears nothing";

    // A returned value is the refusal text here; an empty result would mean that the transfer was
    // forgotten.
    EXPECT_TRUE(source.forgetTransfer(DownloadJobID::random()).has_value()) << "an unknown job is refused in words";
    source.revealFolder("/media/Archive/kimi");
    EXPECT_EQ(revealer->paths, std::vector<std::string>{"/media/Archive/kimi"});
}

}  // namespace
}  // namespace corvane
