/*
 * Checks when a change to the app state raises a notification, what a change leaves in the user
 * defaults, and how stored text turns back into enum values. The notification rows run through one
 * shared test body: a fresh model from the harness, an optional preparation, then one change
 * bracketed by two readings of the notification counter. The defaults tests go through the model's
 * setters and then read the harness's user defaults directly, so they see what was stored and not
 * what the model remembers. The raw-value rows need no model and carry their whole check as a
 * function.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/testing/AppStateHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// How many notifications one change of the state object produced.
std::uint64_t appStateNotifications(AppModel& model, const std::function<void()>& change) {
    // The counter is read on both sides of the change, so notifications raised while the model was
    // built or prepared do not enter the result.
    const std::uint64_t before = model.observation().notificationCount();
    change();
    return model.observation().notificationCount() - before;
}

// `prepare` may be null, but `change` must be set, because the test body calls it without asking.
struct AppStateNotificationCase {
    const char* name;
    std::function<void(AppModel&)> prepare;
    std::function<void(AppModel&)> change;
    std::uint64_t expected;
};

// GoogleTest finds this overload through argument-dependent lookup and prints the name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const AppStateNotificationCase& test, std::ostream* out) { *out << test.name; }

class AppStateNotification : public ::testing::TestWithParam<AppStateNotificationCase> {};

TEST_P(AppStateNotification, NotifiesAsThePublicationRuleSays) {
    AppStateHarness harness;
    auto model = harness.make();
    const AppStateNotificationCase& test = GetParam();
    // An empty std::function tests false here; calling one would throw std::bad_function_call, so
    // rows that pass nullptr must skip this step.
    if (test.prepare) test.prepare(*model);
    EXPECT_EQ(appStateNotifications(*model, [&] { test.change(*model); }), test.expected);
}

// Two separate handles, both default-built, that live as long as the test program. With A held,
// setting A again expects 0 and setting B expects 1, so the rows need stable pointers they can
// pass twice.
const auto appStateTaskA = std::make_shared<MainTaskHandle>();
const auto appStateTaskB = std::make_shared<MainTaskHandle>();

// The expected counts show two kinds of change. Sort, panel, restore task, error text and the chat
// defaults stay quiet when the new value equals the held one. The draft map, ceilings, pending
// restores, jobs and an in-place edit notify once even when nothing differs. SortAlreadyHeld
// relies on a fresh model sorting by size. The names become part of the test names, so they must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Fields, AppStateNotification,
    ::testing::Values(
        AppStateNotificationCase{"SortAlreadyHeld", nullptr,
                                 [](AppModel& m) { m.catalogSort.set(AppModel::CatalogSort::size); }, 0},
        AppStateNotificationCase{"SortChanged", nullptr,
                                 [](AppModel& m) { m.catalogSort.set(AppModel::CatalogSort::name); }, 1},
        AppStateNotificationCase{"PanelAbsentToAbsent", nullptr,
                                 [](AppModel& m) { m.setConversationPanel(std::nullopt); }, 0},
        AppStateNotificationCase{"PanelShown", nullptr,
                                 [](AppModel& m) { m.setConversationPanel(AppModel::ConversationPanel::instruments); },
                                 1},
        AppStateNotificationCase{"SameRestoreTask", [](AppModel& m) { m.downloadRestoreTask.set(appStateTaskA); },
                                 [](AppModel& m) { m.downloadRestoreTask.set(appStateTaskA); }, 0},
        AppStateNotificationCase{"OtherRestoreTask", [](AppModel& m) { m.downloadRestoreTask.set(appStateTaskA); },
                                 [](AppModel& m) { m.downloadRestoreTask.set(appStateTaskB); }, 1},
        AppStateNotificationCase{"RestoreTaskCleared", [](AppModel& m) { m.downloadRestoreTask.set(appStateTaskA); },
                                 [](AppModel& m) { m.downloadRestoreTask.set(nullptr); }, 1},
        AppStateNotificationCase{"SameDraftMapAgain", nullptr,
                                 [](AppModel& m) { m.downloadDrafts.set(m.downloadDrafts.get()); }, 1},
        AppStateNotificationCase{"SameCeilingsAgain", nullptr, [](AppModel& m) { m.preparedResponseCeilings.set({}); },
                                 1},
        AppStateNotificationCase{"SamePendingRestoresAgain", nullptr,
                                 [](AppModel& m) { m.pendingRestoredDownloads.set({}); }, 1},
        AppStateNotificationCase{"SameJobsAgain", nullptr, [](AppModel& m) { m.downloadJobs.set({}); }, 1},
        AppStateNotificationCase{"InPlaceEditThatChangesNothing", nullptr,
                                 [](AppModel& m) { m.drafts.edit([](auto& drafts) { drafts.clear(); }); }, 1},
        AppStateNotificationCase{"EqualErrorText", [](AppModel& m) { m.volumeError.set("gone"); },
                                 [](AppModel& m) { m.volumeError.set("gone"); }, 0},
        AppStateNotificationCase{"DefaultsEqual", nullptr, [](AppModel& m) { m.setDefaults(m.defaults()); }, 0},
        AppStateNotificationCase{"AppearanceChanged", nullptr,
                                 [](AppModel& m) { m.setAppearance(AppAppearance::dark); }, 1}),
    [](const ::testing::TestParamInfo<AppStateNotificationCase>& info) { return std::string(info.param.name); });

TEST(AppStateFieldObservers, AFieldTellsOnlyItsOwnObservers) {
    AppStateHarness harness;
    auto model = harness.make();
    int sortChanges = 0;
    int volumeChanges = 0;
    int objectChanges = 0;
    model->catalogSort.observation().addObserver([&] { ++sortChanges; });
    model->volumes.observation().addObserver([&] { ++volumeChanges; });
    model->observation().addObserver([&] { ++objectChanges; });
    // The first call changes the sort and tells the field's and the object's observers. The second
    // sets the value already held and tells nobody. The appearance change then reaches the object
    // alone of the three counters, which makes 1, 0 and 2.
    model->catalogSort.set(AppModel::CatalogSort::name);
    model->catalogSort.set(AppModel::CatalogSort::name);
    model->setAppearance(AppAppearance::light);
    EXPECT_EQ(sortChanges, 1);
    EXPECT_EQ(volumeChanges, 0);
    EXPECT_EQ(objectChanges, 2);
    // The appearance has an observation of its own, so its count is 1 while the object's observers
    // were called twice.
    EXPECT_EQ(model->appearanceObservation().notificationCount(), 1u);
}

// The marker keeps a key that was never written apart from one that holds empty text.
std::string appStateStoredDefaultsText(const UserDefaults& defaults) {
    auto data = defaults.data(AppModel::newChatDefaultsKey);
    return data ? std::string(data->begin(), data->end()) : std::string("<absent>");
}

TEST(AppStateDefaults, EveryAssignmentWritesTheDefaultsAlsoAnUnchangedOne) {
    AppStateHarness harness;
    auto model = harness.make();
    // Building a model must not write the defaults; otherwise the next check could pass on text
    // left by construction.
    EXPECT_EQ(appStateStoredDefaultsText(*harness.userDefaults), "<absent>");

    model->setDefaults(model->defaults());
    EXPECT_EQ(appStateStoredDefaultsText(*harness.userDefaults), newChatDefaultsText(model->defaults()));

    // With the key gone, the text can only return if the second equal assignment writes again.
    harness.userDefaults->remove(AppModel::newChatDefaultsKey);
    model->setDefaults(model->defaults());
    EXPECT_EQ(appStateStoredDefaultsText(*harness.userDefaults), newChatDefaultsText(model->defaults()));

    NewChatDefaults changed = model->defaults();
    // Picks a value that surely differs from the held one: 0 becomes 1, and any other value
    // becomes 0. An unset optional does not equal 0, so it becomes 0 too.
    changed.deterministicReadAheadLayers = changed.deterministicReadAheadLayers == 0 ? 1 : 0;
    model->setDefaults(changed);
    // Compared after parsing, so the stored text also has to survive the way back through the
    // reader.
    EXPECT_EQ(newChatDefaultsFromText(appStateStoredDefaultsText(*harness.userDefaults)), changed);
}

TEST(AppStateDefaults, AppearanceIsStoredAsItsRawText) {
    AppStateHarness harness;
    auto model = harness.make();
    model->setAppearance(AppAppearance::dark);
    EXPECT_EQ(harness.userDefaults->string(AppModel::appearanceKey), std::optional<std::string>("Dark"));
    // The same proof as for the chat defaults: the appearance is already dark, yet setting it
    // again restores the key.
    harness.userDefaults->remove(AppModel::appearanceKey);
    model->setAppearance(AppAppearance::dark);
    EXPECT_EQ(harness.userDefaults->string(AppModel::appearanceKey), std::optional<std::string>("Dark"));
}

TEST(AppStateDefaults, ANonPersistingStateWritesNothing) {
    AppStateHarness harness;
    // Must be set before make(), so that the model is built with it.
    harness.arguments.persistsDefaults = false;
    auto model = harness.make();
    NewChatDefaults changed = model->defaults();
    changed.model = ModelID::deepseekV4Flash;
    // Not persisting does not silence the model: a real change still notifies once and is held in
    // memory.
    EXPECT_EQ(appStateNotifications(*model, [&] { model->setDefaults(changed); }), 1u);
    model->setAppearance(AppAppearance::light);
    EXPECT_EQ(model->appearance(), AppAppearance::light);
    // Asks for no key at all, which covers both the chat defaults and the appearance set above.
    EXPECT_TRUE(harness.userDefaults->keys().empty());
}

// The rows compare different enum types, which could not share one field for an expected value, so
// each row brings a function that answers true or false.
struct AppStateRawCase {
    const char* name;
    std::function<bool()> check;
};

void PrintTo(const AppStateRawCase& test, std::ostream* out) { *out << test.name; }

class AppStateRawValue : public ::testing::TestWithParam<AppStateRawCase> {};

TEST_P(AppStateRawValue, BuildsOnlyFromTheExactText) { EXPECT_TRUE(GetParam().check()); }

// Matching is by exact text: "General" gives the section, while "general" and an unknown word such
// as "Sepia" give an empty result.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, AppStateRawValue,
    ::testing::Values(
        AppStateRawCase{"SectionLowerCaseGivesNone", [] { return !AppModel::settingsSectionFromRaw("general"); }},
        AppStateRawCase{
            "SectionExactText",
            [] { return AppModel::settingsSectionFromRaw("General") == AppModel::SettingsSection::general; }},
        AppStateRawCase{"PanelWithSpace",
                        [] {
                            return AppModel::conversationPanelFromRaw("Chat settings") ==
                                   AppModel::ConversationPanel::chatSettings;
                        }},
        AppStateRawCase{"SortName", [] { return AppModel::catalogSortFromRaw("Name") == AppModel::CatalogSort::name; }},
        AppStateRawCase{"AppearanceDark", [] { return appAppearanceFromRaw("Dark") == AppAppearance::dark; }},
        AppStateRawCase{"AppearanceUnknown", [] { return !appAppearanceFromRaw("Sepia"); }},
        AppStateRawCase{"SectionsInOrder",
                        [] {
                            // A comma follows every name, hence the trailing one in the expected
                            // text. Adding, dropping, renaming or reordering a section changes the
                            // string and fails the row.
                            std::string joined;
                            for (auto section : AppModel::allSettingsSections()) {
                                joined += std::string(AppModel::rawValue(section)) + ",";
                            }
                            return joined == "General,Storage,Models,Downloads,About,";
                        }},
        AppStateRawCase{"DestinationsCompareByConversation",
                        [] {
                            // The id is kept so that two destinations built from it must be equal,
                            // while a second random id must make them differ.
                            const Uuid a = Uuid::random();
                            return AppModel::Destination::conversation(a) == AppModel::Destination::conversation(a) &&
                                   !(AppModel::Destination::conversation(a) ==
                                     AppModel::Destination::conversation(Uuid::random())) &&
                                   !(AppModel::Destination::chats() == AppModel::Destination::settings());
                        }}),
    [](const ::testing::TestParamInfo<AppStateRawCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
