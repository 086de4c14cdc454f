#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/state/EphemeralPreviewStorage.hpp"
#include "app/state/UnavailableDownloadManager.hpp"
#include "app/testing/AppStateHarness.hpp"
#include "downloads/testing/DownloadTestSupport.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// Every file below `root` with its bytes, in path order: equal listings mean an unchanged tree.
std::string refusalTreeListing(const std::string& root) {
    // Directory iteration has no guaranteed order, so the lines are collected and sorted before
    // they are joined; otherwise two listings of the same tree could differ.
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string line = std::filesystem::relative(entry.path(), root).string();
        // Directories are listed by path alone and regular files as path, equals sign and bytes. A
        // new empty folder therefore changes the listing too, and an empty file "a" reads "a="
        // while a folder "a" reads "a".
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::stringstream bytes;
            // For an empty file this insertion sets the stream's fail bit, but str() still gives
            // an empty string, so the line just ends after the equals sign.
            bytes << file.rdbuf();
            line += "=" + bytes.str();
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string listing;
    for (const std::string& line : lines) listing += line + "\n";
    return listing;
}

// Points the XDG folders, HOME and TMPDIR of this process at one temporary tree for the test.
class AppStateRefusedLaunch : public ::testing::Test {
protected:
    // Saving comes before any setenv call, because afterwards getenv would return the test's own
    // paths.
    void SetUp() override {
        for (const char* name : refusalVariables) {
            const char* value = std::getenv(name);
            // The value is copied since the pointer from getenv may stop being valid once the
            // environment changes. An unset variable is kept as nullopt, which keeps it apart from
            // one set to an empty string.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        const std::string root = tree_.path();
        for (const char* folder : {"/home", "/data", "/config", "/cache", "/tmp"}) {
            std::filesystem::create_directories(root + folder);
        }
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        const std::string config = root + "/config/oxel.tavernicolan.corvane";
        std::filesystem::create_directories(config);
        // The text is not valid JSON on purpose: code that loaded the file and then replaced,
        // moved or reset it would change the listing. The temporary stream closes at the end of
        // the statement, so the bytes are on disk before any test takes its first listing.
        std::ofstream(config + "/defaults.json") << "{corrupt";
        // An empty folder that already exists: a file added to it, or its removal, shows up as a
        // changed line.
        std::filesystem::create_directories(root + "/data/oxel.tavernicolan.corvane/Conversations");
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the variables are back in place when the
        // temporary tree goes away. A variable that was unset at the start is removed again, as
        // setting it to "" would leave it present for later tests in the process.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

    // SetUp saves exactly the names in this list, so a variable that SetUp newly overrides must be
    // added here as well, or its test value leaks into later tests.
    static constexpr const char* refusalVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                       "TMPDIR"};
    // Built before the variables move, so its own folders lie outside the watched tree.
    AppStateHarness harness;
    TemporaryFolder tree_{"corvane-refusal-"};
    // The names point at string literals, which live as long as the program, so holding bare
    // pointers is enough; the values need their own copies.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(AppStateRefusedLaunch, ShowsTheRefusalAndLeavesEveryFolderAsItWas) {
    // Taken after SetUp, so the malformed file and the empty folders are part of the state that
    // must survive.
    const std::string before = refusalTreeListing(tree_.path());
    std::shared_ptr<AppModel> model = AppModel::makeLaunchRefusal(harness.context);
    harness.settle();

    // An assertion that stops the test, because the following lines dereference the optional.
    ASSERT_TRUE(model->launchRefusal());
    EXPECT_EQ(model->launchRefusal()->title, "Corvane did not open");
    EXPECT_EQ(model->launchRefusal()->message,
              "The visual review option was invalid or is unavailable in this build. Quit and launch Corvane again "
              "without that option.");
    EXPECT_EQ(model->launchRefusal()->privacyNote, "No conversations, defaults, or storage locations were opened.");

    // Change what a user could change: nothing may reach a disk.
    NewChatDefaults defaults = model->defaults();
    // A changed model and a changed appearance are both settings that a normal state could save,
    // so they exercise the write path rather than just the start.
    defaults.model = ModelID::deepseekV4Flash;
    model->setDefaults(defaults);
    model->setAppearance(AppAppearance::dark);
    // Checks the defaults store itself: the two setters above leave no key behind even there,
    // which the folder listing alone could not show.
    EXPECT_TRUE(model->userDefaults().keys().empty());
    // The model is destroyed before the second listing, so a write made during its destruction, or
    // while the harness settles afterwards, is caught as well.
    model.reset();
    harness.settle();
    EXPECT_EQ(refusalTreeListing(tree_.path()), before);
}

TEST_F(AppStateRefusedLaunch, StartsFromStandByValues) {
    auto model = AppModel::makeLaunchRefusal(harness.context);
    EXPECT_TRUE(model->volumes.get().empty());
    EXPECT_FALSE(model->volumeError.get());
    // This error is also why hasDownloadActivity is true at the end of the test, although there
    // are no drafts and no restore is running.
    EXPECT_EQ(model->downloadSetupError.get(),
              std::optional<std::string>("downloads are disabled in the launch-refusal state"));
    EXPECT_FALSE(model->isRecoveringDownloads.get());
    EXPECT_FALSE(model->restoresPersistedDownloads());
    EXPECT_TRUE(model->downloadDrafts.get().empty());
    EXPECT_TRUE(model->conversations.get().empty());
    EXPECT_EQ(model->destination.get(), AppModel::Destination::chats());
    EXPECT_FALSE(model->persistsDefaults());
    EXPECT_FALSE(model->allowsLiveCatalogRefresh());
    EXPECT_EQ(model->appearance(), AppAppearance::system);
    // The malformed defaults file in the config folder has no influence: the values are the
    // built-in ones for an empty argument.
    EXPECT_EQ(model->defaults(), builtInNewChatDefaults({}));
    EXPECT_FALSE(model->conversationStore().isPersistent());
    EXPECT_TRUE(model->runtimes().runtimes().empty());
    EXPECT_TRUE(model->snapshot.get().models.empty());
    // The published snapshot and the installed catalog are both compared with the same empty
    // snapshot, so the two cannot disagree at the start.
    EXPECT_EQ(model->snapshot.get(), AppModel::emptyLaunchSnapshot());
    EXPECT_EQ(model->installed()->catalog(), AppModel::emptyLaunchSnapshot());
    EXPECT_FALSE(model->codedDevelopment());
    EXPECT_FALSE(model->qwen4());
    EXPECT_TRUE(model->hasDownloadActivity());
}

TEST_F(AppStateRefusedLaunch, EveryThrowAwayFolderIsNew) {
    auto first = AppModel::makeLaunchRefusal(harness.context);
    auto second = AppModel::makeLaunchRefusal(harness.context);
    // Both models are alive here, so two refusals in one process must not share a conversation
    // folder.
    EXPECT_NE(first->conversationStore().directory(), second->conversationStore().directory());
    // The store has a path, but the folder behind it is not created; making it at launch would
    // already be a write.
    EXPECT_FALSE(std::filesystem::exists(first->conversationStore().directory()));
}

// One request to the storage and its outcome. The name becomes the suffix of the test name, so it
// has to be unique in the table and made of letters, digits or underscores.
struct AppStatePreviewCase {
    const char* name;
    std::function<void(EphemeralPreviewStorage&, const std::string& folder)> run;
    // The error's text; empty when the request succeeds.
    std::function<std::string(const std::string& folder)> refusal;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const AppStatePreviewCase& test, std::ostream* out) { *out << test.name; }

class AppStatePreviewStorage : public ::testing::TestWithParam<AppStatePreviewCase> {};

TEST_P(AppStatePreviewStorage, AnswersAsAStorageThatRemembersNothing) {
    TemporaryFolder folder;
    EphemeralPreviewStorage storage(std::make_shared<InMemoryUserDefaults>());
    // A null refusal gives an empty expected text, which means that the request must succeed.
    const std::string expected = GetParam().refusal ? GetParam().refusal(folder.path()) : std::string();
    try {
        GetParam().run(storage, folder.path());
        // Reached when nothing was thrown. If a refusal was expected, its text is not empty and
        // this check fails, so a request that wrongly succeeds is noticed.
        EXPECT_EQ(expected, "");
    } catch (const StorageError& error) {
        // Also covers the opposite mistake: a request that should succeed but throws is compared
        // with the empty text and fails.
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

// Expected texts are built from the error type itself, so the rows pin the error case and its
// contents, and a change of wording in StorageError does not break them.
std::string previewRefusalText(StorageError::Case value) { return StorageError(std::move(value)).what(); }

INSTANTIATE_TEST_SUITE_P(
    Requests, AppStatePreviewStorage,
    ::testing::Values(
        AppStatePreviewCase{
            "NoVolumesListed",
            [](EphemeralPreviewStorage& s, const std::string&) { EXPECT_TRUE(s.mountedVolumes().empty()); }, nullptr},
        AppStatePreviewCase{"RealVolumeFacts",
                            [](EphemeralPreviewStorage& s, const std::string& folder) {
                                // Facts about a volume are real even here: the answer must match
                                // what the read-only storage reports for the same folder.
                                EXPECT_EQ(s.storageInfo(folder).volumeMountPath,
                                          s.readOnly().storageInfo(folder).volumeMountPath);
                                EXPECT_TRUE(s.storageInfo(folder).pathIsDirectory);
                            },
                            nullptr},
        AppStatePreviewCase{
            "ScopeRefused", [](EphemeralPreviewStorage& s, const std::string& folder) { s.openScopeForURL(folder); },
            [](const std::string& folder) { return previewRefusalText(StorageError::AccessRefused{folder}); }},
        AppStatePreviewCase{
            "RememberingRefused",
            [](EphemeralPreviewStorage& s, const std::string& folder) {
                s.rememberLocation(folder, StorageKey{"artifact-location.X"});
            },
            [](const std::string& folder) { return previewRefusalText(StorageError::AccessRefused{folder}); }},
        AppStatePreviewCase{"ResolvingFindsNoBookmark",
                            [](EphemeralPreviewStorage& s, const std::string&) {
                                // A missing bookmark is reported as NoBookmark with the key, not
                                // as a refusal of access like the two rows above.
                                s.resolveBookmark(StorageKey{"artifact-location.X"});
                            },
                            [](const std::string&) {
                                return previewRefusalText(StorageError::NoBookmark{StorageKey{"artifact-location.X"}});
                            }},
        AppStatePreviewCase{"ForgettingDoesNothing",
                            [](EphemeralPreviewStorage& s, const std::string&) {
                                // Forgetting a key that was not stored must not throw, so callers
                                // can clean up without asking first.
                                s.forgetLocation(StorageKey{"download-destination"});
                                EXPECT_TRUE(s.rememberedKeys().empty());
                                // Looking up a bookmark answers with an empty optional, whereas
                                // resolving it throws.
                                EXPECT_FALSE(s.bookmark(StorageKey{"download-destination"}));
                            },
                            nullptr},
        AppStatePreviewCase{"BookmarkDataRefused",
                            [](EphemeralPreviewStorage& s, const std::string& folder) { s.makeBookmarkData(folder); },
                            [](const std::string& folder) {
                                return previewRefusalText(StorageError::BookmarkCreationFailed{
                                    folder, "ephemeral storage is non-persistent"});
                            }},
        AppStatePreviewCase{"RawBookmarkRefused",
                            [](EphemeralPreviewStorage& s, const std::string&) {
                                s.openScopeForBookmarkData({1, 2});
                            },
                            [](const std::string&) {
                                return previewRefusalText(StorageError::BookmarkDataUnresolvable{
                                    "this storage provider does not support raw bookmark resolution"});
                            }}),
    [](const ::testing::TestParamInfo<AppStatePreviewCase>& info) { return std::string(info.param.name); });

struct AppStateStandByCase {
    const char* name;
    // Each row receives the same plan, but just Preflight and Start pass it on; the other requests
    // need a job ID, a descriptor or nothing.
    std::function<void(UnavailableDownloadManager&, const DownloadPlan&)> run;
};

void PrintTo(const AppStateStandByCase& test, std::ostream* out) { *out << test.name; }

class AppStateStandByManager : public ::testing::TestWithParam<AppStateStandByCase> {};

TEST_P(AppStateStandByManager, RefusesWithTheReason) {
    UnavailableDownloadManager manager("the jobs folder could not be created");
    const DownloadPlan plan = testDownloadPlan({{"a.bin", 10}});
    try {
        GetParam().run(manager, plan);
        // A request that returns normally must fail the test, since the comparison below runs only
        // when the exception arrives.
        ADD_FAILURE() << "the request was not refused";
    } catch (const DownloadServiceUnavailableError& error) {
        // The text is a fixed prefix followed by the reason given to the constructor, so the user
        // sees why downloads are off.
        EXPECT_EQ(std::string(error.what()), "downloads are unavailable: the jobs folder could not be created");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AppStateStandByManager,
    ::testing::Values(
        AppStateStandByCase{"MakePlan",
                            [](UnavailableDownloadManager& m, const DownloadPlan& p) {
                                m.makePlan(ModelDescriptor{});
                                (void)p;
                            }},
        AppStateStandByCase{"Preflight",
                            [](UnavailableDownloadManager& m, const DownloadPlan& p) { m.preflight(p, "/tmp", {}); }},
        AppStateStandByCase{"Start", [](UnavailableDownloadManager& m,
                                        const DownloadPlan& p) { m.start(p, DownloadDestination{}, {}); }},
        AppStateStandByCase{
            "Pause", [](UnavailableDownloadManager& m, const DownloadPlan&) { m.pause(DownloadJobID::random()); }},
        AppStateStandByCase{"Resume", [](UnavailableDownloadManager& m,
                                         const DownloadPlan&) { m.resume(DownloadJobID::random(), nullptr); }},
        AppStateStandByCase{"Cancel", [](UnavailableDownloadManager& m,
                                         const DownloadPlan&) { m.cancel(DownloadJobID::random(), true); }},
        AppStateStandByCase{"Verify",
                            [](UnavailableDownloadManager& m, const DownloadPlan&) {
                                // The job ID is random and belongs to no job. The expected text is
                                // still the constructor's reason, so an unknown job must not be
                                // reported first.
                                m.verify(DownloadJobID::random(), VerificationDepth::sizeOnly);
                            }},
        AppStateStandByCase{"Repair",
                            [](UnavailableDownloadManager& m, const DownloadPlan&) {
                                m.repair(DownloadJobID::random(), VerificationReport{});
                            }},
        AppStateStandByCase{"Restore",
                            [](UnavailableDownloadManager& m, const DownloadPlan&) { m.restorePersistedJobs(); }}),
    [](const ::testing::TestParamInfo<AppStateStandByCase>& info) { return std::string(info.param.name); });

// Questions are answered while requests are refused: none of these calls may throw.
TEST(AppStateStandByAnswers, ListsNothingEndsEventsAtOnceAndStillCountsKeptFiles) {
    UnavailableDownloadManager manager("reason");
    EXPECT_TRUE(manager.jobs().empty());
    EXPECT_FALSE(manager.keptFiles(DownloadJobID::random()));
    auto events = manager.events(DownloadJobID::random());
    // The first read already reports the end, so a loop over the events stops instead of waiting
    // for news that cannot come.
    EXPECT_FALSE(events.next());

    TemporaryFolder destination;
    std::ofstream(destination.path() + "/a.bin") << std::string(10, 'a');
    const DownloadPlan plan = testDownloadPlan({{"a.bin", 10}, {"b.bin", 5}});
    // This overload looks at the destination folder instead of a job, so it works without a
    // download service.
    const KeptFiles kept = manager.keptFiles(plan, destination.path());
    EXPECT_EQ(kept, KeptFiles(plan, destination.path()));
    // a.bin has the 10 bytes that the plan asks for and counts as complete; b.bin, planned with 5
    // bytes, is not there, which leaves 1 of 2.
    EXPECT_EQ(kept.completeFileCount, 1);
}

}  // namespace
}  // namespace corvane
