/*
 * Exercises what the app model holds right after construction: chat defaults, appearance, device
 * profile, first field values and the launch scan. The tests share one pattern, in which
 * AppStateHarness is given arguments, context and stored preferences, make() builds the model, and
 * the model and the store are compared with expectations. Everything that should influence the
 * launch has to be set before make(). The largest table follows stored defaults from older schema
 * versions through migration up to budget schema 7 and panel schema 1. Other tests cover a first
 * launch, unreadable defaults, a state that does not persist, and storage reports that are
 * reloaded even when no scan runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "app/state/CatalogEntries.hpp"
#include "app/testing/AppStateHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;
using Budgets = std::map<std::string, std::uint64_t>;

// Stands for the launch minimum of the DeepSeek V4 Flash fixture in the tables below.
constexpr std::uint64_t initV4Minimum = std::numeric_limits<std::uint64_t>::max();

NewChatDefaultsPolicies initPolicies() {
    NewChatDefaultsPolicies policies;
    policies.k3CurrentMinimum = 8'000'000'000;
    policies.k3OtherMinimum = 5'800'000'000;
    policies.v41CurrentMinimum = 3'410'000'000;
    policies.v41OtherMinimum = 1'900'000'000;
    policies.v41RetiredDefaults = {3'400'000'000};
    return policies;
}

// Takes the same route as the entries themselves, through catalogEntry and
// launchMinimumBudgetBytes, so the expectation follows the fixture when its figures change.
std::uint64_t initV4FixtureMinimum() {
    return launchMinimumBudgetBytes(catalogEntry(CatalogFixtures::shared().deepSeekV4Flash.descriptor));
}

// Replaces the marker in a copy of the map when the test runs. A row {"deepseek-v4-flash",
// initV4Minimum} turns into the same key with the fixture's launch minimum, while 5'800'000'000
// passes through untouched. The test applies this to both the stored and the expected budgets, so
// a row that keeps the marker on both sides says that the value survives. The value alone is
// compared, not the model name, so the marker must not be used as a real budget.
Budgets initResolved(Budgets budgets) {
    for (auto& [model, bytes] : budgets) {
        if (bytes == initV4Minimum) bytes = initV4FixtureMinimum();
    }
    return budgets;
}

// Writes the serialised text as data and not as a string. The difference matters: one of the
// bad-defaults cases below stores text under the same key and expects it to be ignored.
void initStoreDefaults(UserDefaults& store, const NewChatDefaults& defaults) {
    const std::string text = newChatDefaultsText(defaults);
    store.setData(NewChatDefaults::defaultsKey, DefaultsData(text.begin(), text.end()));
}

// Returns a marker for a missing value, so a test can tell that nothing was written from a store
// that holds empty data.
std::string initStoredText(const UserDefaults& store) {
    auto data = store.data(NewChatDefaults::defaultsKey);
    return data ? std::string(data->begin(), data->end()) : std::string("<absent>");
}

// Model identities by name: the tables are built before other files' statics are.
struct InitCatalog {
    std::vector<std::string> names;
};

// One row of the migration table: what was stored and under which schema versions, on which
// platform and with which models listed, and what must be left afterwards.
struct AppStateMigrationCase {
    const char* name;
    Budgets stored;
    // Empty means that the stored defaults carry no version. The budget is then treated like one
    // of the oldest schema, so all stages run.
    std::optional<std::int64_t> budgetSchema;
    // Migrated separately from the budget schema: a missing value here causes a rewrite even when
    // the budget schema is already 7.
    std::optional<std::int64_t> panelSchema;
    Platform platform;
    InitCatalog catalog;
    // The whole map is compared, so an empty map requires the entry to be gone, not merely zero,
    // and a budget added for another listed model would fail the row as well.
    Budgets expected;
    // Tells whether the store is rewritten, not whether a budget changed. K3OtherValueStays keeps
    // its 9'000'000'000 and is still written, because the schema version rises from 3 to 7. Only
    // V41StaysAtSchema7, where both versions are current, leaves the store alone.
    bool written;
};

// Makes GoogleTest print the case name instead of the bytes of the struct when a row fails.
void PrintTo(const AppStateMigrationCase& test, std::ostream* out) { *out << test.name; }

class AppStateMigration : public ::testing::TestWithParam<AppStateMigrationCase> {};

TEST_P(AppStateMigration, MigratesStoredDefaults) {
    const AppStateMigrationCase& test = GetParam();
    AppStateHarness harness;
    // The function itself is handed over and not its result, so the model obtains the policies by
    // calling it.
    harness.context.defaultsPolicies = initPolicies;
    // Copied so that the closure below holds its own value and does not depend on the parameter
    // object.
    const Platform platform = test.platform;
    harness.context.currentDevice = [platform] {
        DeviceProfile profile;
        profile.platform = platform;
        return profile;
    };
    std::vector<ModelID> catalog;
    for (const std::string& name : test.catalog.names) catalog.push_back(ModelID{name});
    // The listed models matter to the outcome, since the retired V4.1 budget is removed when that
    // model is listed and replaced when it is not.
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot(catalog);
    NewChatDefaults stored;
    stored.model = ModelID::deepseekV4Flash;
    stored.budgetBytes = initResolved(test.stored);
    stored.telemetryDensity = TelemetryDensity::strip;
    stored.budgetSchemaVersion = test.budgetSchema;
    stored.instrumentPanelSchemaVersion = test.panelSchema;
    initStoreDefaults(*harness.userDefaults, stored);
    // Taken after storing and before make(), as construction is what migrates and possibly
    // rewrites the defaults.
    const std::string before = initStoredText(*harness.userDefaults);

    auto model = harness.make();
    EXPECT_EQ(model->defaults().budgetBytes, initResolved(test.expected));
    EXPECT_EQ(model->defaults().model, ModelID::deepseekV4Flash);
    // Whatever versions a row starts from, even none or 0, the model ends at budget schema 7 and
    // panel schema 1.
    EXPECT_EQ(model->defaults().budgetSchemaVersion, std::optional<std::int64_t>(7));
    EXPECT_EQ(model->defaults().instrumentPanelSchemaVersion, std::optional<std::int64_t>(1));
    if (test.written) {
        // Comparing with the text of the model's own defaults shows that the migrated state was
        // saved in full, versions included, and not just the changed budgets.
        EXPECT_EQ(initStoredText(*harness.userDefaults), newChatDefaultsText(model->defaults()));
    } else {
        EXPECT_EQ(initStoredText(*harness.userDefaults), before);
    }
}

// Has to be defined ahead of the table, which copies it into the rows.
// V41RetiredReplacedWhenNotListed uses a shorter list of its own.
const InitCatalog initAllModels{{"kimi-k3", "deepseek-v4-flash", "deepseek-v41-flash"}};

INSTANTIATE_TEST_SUITE_P(Stages, AppStateMigration,
                         ::testing::Values(AppStateMigrationCase{"K3OtherClassMinimumBecomesCurrent",
                                                                 {{"kimi-k3", 5'800'000'000}},
                                                                 3,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"kimi-k3", 8'000'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"K3OtherValueStays",
                                                                 {{"kimi-k3", 9'000'000'000}},
                                                                 3,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"kimi-k3", 9'000'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"K3RuleOnlyUpToSchema3",
                                                                 {{"kimi-k3", 5'800'000'000}},
                                                                 4,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"kimi-k3", 5'800'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"NoSchemaRunsEveryStage",
                                                                 {{"kimi-k3", 5'800'000'000}},
                                                                 std::nullopt,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"kimi-k3", 8'000'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"V41RetiredRemovedWhenListed",
                                                                 {{"deepseek-v41-flash", 3'400'000'000}},
                                                                 3,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {},
                                                                 true},
                                           AppStateMigrationCase{"V41RetiredReplacedWhenNotListed",
                                                                 {{"deepseek-v41-flash", 3'400'000'000}},
                                                                 3,
                                                                 1,
                                                                 Platform::linux_,
                                                                 InitCatalog{{"kimi-k3"}},
                                                                 {{"deepseek-v41-flash", 3'410'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"V41RetiredReplacedAtSchema5",
                                                                 {{"deepseek-v41-flash", 3'400'000'000}},
                                                                 5,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"deepseek-v41-flash", 3'410'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"V41OtherClassReplacedAtSchema4",
                                                                 {{"deepseek-v41-flash", 1'900'000'000}},
                                                                 4,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"deepseek-v41-flash", 3'410'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"V41StaysAtSchema7",
                                                                 {{"deepseek-v41-flash", 3'400'000'000}},
                                                                 7,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"deepseek-v41-flash", 3'400'000'000}},
                                                                 false},
                                           AppStateMigrationCase{"V4LaunchMinimumRemovedUpToSchema3",
                                                                 {{"deepseek-v4-flash", initV4Minimum}},
                                                                 3,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {},
                                                                 true},
                                           AppStateMigrationCase{"V4LaunchMinimumStaysOnADesktopAtSchema5",
                                                                 {{"deepseek-v4-flash", initV4Minimum}},
                                                                 5,
                                                                 1,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"deepseek-v4-flash", initV4Minimum}},
                                                                 true},
                                           AppStateMigrationCase{"V4LaunchMinimumRemovedOnIOSAtSchema6",
                                                                 {{"deepseek-v4-flash", initV4Minimum}},
                                                                 6,
                                                                 1,
                                                                 Platform::iOS,
                                                                 initAllModels,
                                                                 {},
                                                                 true},
                                           AppStateMigrationCase{"UnlistedModelBudgetStays",
                                                                 {{"other-model", 1'900'000'000}},
                                                                 0,
                                                                 1,
                                                                 Platform::iOS,
                                                                 initAllModels,
                                                                 {{"other-model", 1'900'000'000}},
                                                                 true},
                                           AppStateMigrationCase{"PanelSchemaMissingAtBudgetSchema7",
                                                                 {{"kimi-k3", 5'800'000'000}},
                                                                 7,
                                                                 std::nullopt,
                                                                 Platform::linux_,
                                                                 initAllModels,
                                                                 {{"kimi-k3", 5'800'000'000}},
                                                                 true}),
                         [](const ::testing::TestParamInfo<AppStateMigrationCase>& info) {
                             // The name becomes part of the test name, so it has to be unique in
                             // the table and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(AppStateInitialDefaults, PanelMigrationResetsTheDensity) {
    AppStateHarness harness;
    NewChatDefaults stored;
    stored.model = ModelID::kimiK3;
    stored.telemetryDensity = TelemetryDensity::strip;
    // Already current, so no budget stage runs and the change from strip to cockpit comes from the
    // panel migration, whose version is left unset here.
    stored.budgetSchemaVersion = 7;
    initStoreDefaults(*harness.userDefaults, stored);
    auto model = harness.make();
    EXPECT_EQ(model->defaults().telemetryDensity, TelemetryDensity::cockpit);
}

TEST(AppStateInitialDefaults, FirstLaunchUsesBuiltInsAndWritesNothing) {
    AppStateHarness harness;
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot(
        {ModelID::kimiK3, ModelID::deepseekV4Flash, ModelID::deepseekV41Flash, ModelID::qwen4_35bA3b});
    auto model = harness.make();
    const NewChatDefaults& defaults = model->defaults();
    EXPECT_EQ(defaults.model, ModelID::kimiK3);
    EXPECT_EQ(defaults.telemetryDensity, TelemetryDensity::cockpit);
    EXPECT_EQ(defaults.budgetSchemaVersion, std::optional<std::int64_t>(7));
    EXPECT_EQ(defaults.instrumentPanelSchemaVersion, std::optional<std::int64_t>(1));
    // Four models are in the snapshot, but only the selected default model receives a budget. Its
    // value is the launch minimum computed from its entry.
    const Budgets expected{
        {"kimi-k3", launchMinimumBudgetBytes(catalogEntry(CatalogFixtures::shared().kimiK3.descriptor))}};
    EXPECT_EQ(defaults.budgetBytes, expected);
    // Built-in defaults live in the model only. Saving them here would make a first launch look
    // like a stored choice the next time.
    EXPECT_EQ(initStoredText(*harness.userDefaults), "<absent>");
    EXPECT_EQ(model->appearance(), AppAppearance::system);
}

TEST(AppStateInitialDefaults, AModelWithoutFiguresGetsNoZeroBudget) {
    AppStateHarness harness;
    ModelDescriptor unknown = CatalogFixtures::shared().kimiK3.descriptor;
    unknown.id = ModelID{"org-unknown"};
    // With both a new id and a new repository the K3 fixture no longer applies to this descriptor,
    // which leaves its entry without budget figures.
    unknown.source = ModelSource::huggingFaceRepo(HuggingFaceRepoRef{"org/unknown", std::string(40, 'a')});
    harness.arguments.snapshot.models = {unknown};
    auto model = harness.make();
    // Establishes the premise before the real check: only when the launch minimum is 0 does the
    // missing key show that a zero is left out instead of being stored as a budget.
    ASSERT_EQ(launchMinimumBudgetBytes(model->entries.get().at(0)), 0u);
    EXPECT_EQ(model->defaults().budgetBytes.count("org-unknown"), 0u);
}

struct AppStateBadDefaultsCase {
    const char* name;
    std::function<void(UserDefaults&)> store;
};

void PrintTo(const AppStateBadDefaultsCase& test, std::ostream* out) { *out << test.name; }

// Covers defaults that cannot be read, whether from broken JSON, a missing key, a wrong type or
// the wrong kind of stored value.
class AppStateBadDefaults : public ::testing::TestWithParam<AppStateBadDefaultsCase> {};

TEST_P(AppStateBadDefaults, GiveTheBuiltInsAndStayStored) {
    AppStateHarness harness;
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    GetParam().store(*harness.userDefaults);
    // Lower case on purpose: this spelling is not taken as an appearance and gives system, whereas
    // the capitalised "Light" is read in a later test.
    harness.userDefaults->setString(AppModel::appearanceKey, "dark");
    // Reads the raw value and not initStoredText, so that the case storing a string instead of
    // data is compared faithfully too.
    const auto before = harness.userDefaults->value(NewChatDefaults::defaultsKey);
    auto model = harness.make();
    EXPECT_EQ(model->defaults(), builtInNewChatDefaults(model->entries.get()));
    // Unreadable defaults are replaced in memory only; the stored value stays exactly as it was
    // found.
    EXPECT_EQ(harness.userDefaults->value(NewChatDefaults::defaultsKey), before);
    EXPECT_EQ(model->appearance(), AppAppearance::system);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, AppStateBadDefaults,
    ::testing::Values(
        AppStateBadDefaultsCase{"NotJSON",
                                [](UserDefaults& s) {
                                    const std::string text = "{not json";
                                    s.setData(NewChatDefaults::defaultsKey, DefaultsData(text.begin(), text.end()));
                                }},
        AppStateBadDefaultsCase{"MissingRequiredKey",
                                [](UserDefaults& s) {
                                    // Valid JSON, but without telemetryDensity, which the next
                                    // case includes. One missing key makes the whole value
                                    // unusable, so the model name given here is not picked up on
                                    // its own.
                                    const std::string text = "{\"model\":\"kimi-k3\",\"budgetBytes\":{}}";
                                    s.setData(NewChatDefaults::defaultsKey, DefaultsData(text.begin(), text.end()));
                                }},
        AppStateBadDefaultsCase{"WrongType",
                                [](UserDefaults& s) {
                                    // All three keys are present here, and only the number in
                                    // place of the model name makes the text unreadable.
                                    const std::string text =
                                        "{\"model\":7,\"budgetBytes\":{},\"telemetryDensity\":\"cockpit\"}";
                                    s.setData(NewChatDefaults::defaultsKey, DefaultsData(text.begin(), text.end()));
                                }},
        AppStateBadDefaultsCase{"StoredAsTextNotData",
                                [](UserDefaults& s) { s.setString(NewChatDefaults::defaultsKey, "{}"); }}),
    [](const ::testing::TestParamInfo<AppStateBadDefaultsCase>& info) { return std::string(info.param.name); });

TEST(AppStateInitialDefaults, StoredAppearanceIsRead) {
    AppStateHarness harness;
    harness.userDefaults->setString(AppModel::appearanceKey, "Light");
    EXPECT_EQ(harness.make()->appearance(), AppAppearance::light);
}

TEST(AppStateInitialDefaults, ANonPersistingStateReadsNothing) {
    AppStateHarness harness;
    // With persistence off, the appearance and the default model stored below must both be
    // ignored. The model then shows system and K3, and the store keeps its text unchanged.
    harness.arguments.persistsDefaults = false;
    harness.userDefaults->setString(AppModel::appearanceKey, "Dark");
    NewChatDefaults stored;
    // Differs from the built-in choice of K3, so reading the stored defaults by mistake would show
    // in the result.
    stored.model = ModelID::deepseekV4Flash;
    initStoreDefaults(*harness.userDefaults, stored);
    const std::string before = initStoredText(*harness.userDefaults);
    auto model = harness.make();
    EXPECT_EQ(model->appearance(), AppAppearance::system);
    EXPECT_EQ(model->defaults().model, ModelID::kimiK3);
    EXPECT_EQ(initStoredText(*harness.userDefaults), before);
}

TEST(AppStateInitialFields, ATestHostGetsTheFixedProfile) {
    AppStateHarness harness;
    // Replaces the real machine's profile with a constant one, so the values below hold on
    // whatever platform the tests run.
    harness.context.runsAsTestHost = true;
    auto model = harness.make();
    EXPECT_EQ(model->device().platform, Platform::macOS);
    // This is 32 GiB: 32 times 1'073'741'824 bytes.
    EXPECT_EQ(model->device().processMemoryBudgetBytes, 34'359'738'368ull);
    EXPECT_TRUE(model->device().hasMLXGPU);
    EXPECT_FALSE(model->device().processLimitBytes);
}

TEST(AppStateInitialFields, FirstValuesFollowTheLaunch) {
    AppStateHarness harness;
    harness.arguments.snapshot =
        AppStateHarness::fixtureSnapshot({ModelID::kimiK3}, ModelCatalogSnapshot::Origin::cached);
    harness.arguments.downloadServices.restoresPersistedJobs = true;
    // Setup errors do not prevent construction. They are carried into the model's fields, where
    // the checks below find them word for word.
    harness.arguments.downloadServices.setupError = "no job folder";
    harness.arguments.conversationStorageError = "not saved";
    auto model = harness.make();
    EXPECT_EQ(model->destination.get(), AppModel::Destination::chats());
    EXPECT_EQ(model->settingsSection.get(), AppModel::SettingsSection::general);
    EXPECT_EQ(model->entries.get().size(), 1u);
    EXPECT_EQ(model->publishedModels.get().size(), 1u);
    EXPECT_EQ(model->publishedModelsOrigin.get(), ModelCatalogSnapshot::Origin::cached);
    EXPECT_TRUE(model->hasCompletedPublishedModelLoad.get());
    // Checked directly after make(), with no settle() in between, so it describes the state at the
    // start of a launch that restores jobs.
    EXPECT_TRUE(model->isRecoveringDownloads.get());
    EXPECT_EQ(model->downloadSetupError.get(), std::optional<std::string>("no job folder"));
    EXPECT_EQ(model->conversationStorageError.get(), std::optional<std::string>("not saved"));
    EXPECT_EQ(model->catalogSort.get(), AppModel::CatalogSort::size);
    // The installed models and the assessments must start from the same catalog as the model
    // itself, otherwise they would judge different sets of models.
    EXPECT_EQ(model->installed()->catalog(), model->snapshot.get());
    EXPECT_EQ(model->assessments()->catalog(), model->snapshot.get());
    EXPECT_EQ(model->conversationSessions().directory(), harness.sessionsFolder());
    EXPECT_FALSE(model->replyContinuation->isAvailable());
}

struct AppStateLaunchScanCase {
    const char* name;
    std::vector<std::string> models;
    bool monitoring;
    int scans;
};

void PrintTo(const AppStateLaunchScanCase& test, std::ostream* out) { *out << test.name; }

class AppStateLaunchScan : public ::testing::TestWithParam<AppStateLaunchScanCase> {};

TEST_P(AppStateLaunchScan, ScansOnlyAMonitoredCatalogWithModelsButAlwaysReloadsReports) {
    AppStateHarness harness;
    TemporaryFolder location;
    // The location must be known before launch and have the same path as the report recorded
    // below, since the final check looks the report up by that path.
    harness.storage->inner->rememberLocation(location.path(), StorageKey{"artifact-location.TEST"});
    VolumeAssessmentReport report;
    report.locationPath = location.path();
    report.assessedAt = harness.launchDate;
    // Records into the same preferences and under the same prefix the app uses, before the model
    // exists, so the report can only reach the model by being loaded from there.
    UserDefaultsAssessmentLedger(harness.userDefaults, UserDefaultsAssessmentLedger::applicationPrefix).record(report);

    std::vector<ModelID> models;
    for (const std::string& name : GetParam().models) models.push_back(ModelID{name});
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot(models);
    harness.arguments.startsStorageMonitoring = GetParam().monitoring;
    // The test keeps its own shared pointer, so it can still ask the monitor about its state after
    // handing it to the model.
    auto monitor = std::make_shared<VolumeChangeMonitor>();
    harness.arguments.volumeMonitor = monitor;
    auto model = harness.make();
    // The scan count is read only after settling, not straight after construction.
    harness.settle();
    EXPECT_EQ(harness.scans, GetParam().scans);
    // Observation goes together with the scan: a launch that asks for monitoring but lists no
    // models neither scans nor observes.
    EXPECT_EQ(monitor->isObserving(), GetParam().scans == 1);
    // Holds in all rows, including the two without a scan, so reloading saved reports does not
    // depend on monitoring or on listed models.
    EXPECT_EQ(model->assessments()->reports().count(location.path()), 1u);
}

// A scan needs both conditions. An empty list with monitoring gives 0, one model with monitoring
// gives 1, and one model without monitoring gives 0.
INSTANTIATE_TEST_SUITE_P(Launches, AppStateLaunchScan,
                         ::testing::Values(AppStateLaunchScanCase{"NoModels", {}, true, 0},
                                           AppStateLaunchScanCase{"ModelsMonitored", {"kimi-k3"}, true, 1},
                                           AppStateLaunchScanCase{"ModelsNotMonitored", {"kimi-k3"}, false, 0}),
                         [](const ::testing::TestParamInfo<AppStateLaunchScanCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane
