// The catalog pages' pure rules: the local catalog's counts, status and body; the published
// browser's search, count, source label, cards, body and rows; the refresh button; the loader.
#include <gtest/gtest.h>

#include <limits>

#include "display-text/CVFormat.hpp"
#include "ui/catalog/CatalogTexts.hpp"
#include "ui/model-page/ModelReadiness.hpp"
#include "ui/testing/CatalogBuilders.hpp"
#include "ui/testing/FakeCatalogSource.hpp"

using namespace corvane;
using namespace corvane::catalog_testing;

namespace {

using Origin = ModelCatalogSnapshot::Origin;

// The mounted part is written even at zero, while the unavailable part is left out when its count
// is zero. One takes the singular and zero takes the plural, so (0, 1, 0) gives "0 local models, 1
// location mounted".
TEST(CatalogLocalTextTest, CountTexts) {
    struct Case {
        const char* name;
        std::int64_t models, mounted, unmounted;
        const char* text;
    } cases[] = {
        {"three models, two mounted, one away", 3, 2, 1, "3 local models, 2 locations mounted, 1 unavailable"},
        {"nothing in one mounted location", 0, 1, 0, "0 local models, 1 location mounted"},
        {"one model, no mounted, two away", 1, 0, 2, "1 local model, 0 locations mounted, 2 unavailable"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(LocalCatalogTexts::localModelCountText(item.models, item.mounted, item.unmounted), item.text)
            << item.name;
}

// Each set of inputs from `scanning` onwards is a copy of the one before with a little changed, so
// an edit to `empty` reaches every later case. The three rules are then checked on the same
// inputs, which shows that status, body and note agree with each other.
TEST(CatalogLocalTextTest, StatusAndBody) {
    using Body = LocalCatalogTexts::Body;
    const auto entry = model_page_testing::entry(model_page_testing::descriptor("m", "Model"));
    CatalogInputs none;
    CatalogInputs scanningNothing;
    // Without a registered location the running scan must not show: the body stays `rows` and the
    // no-folder note is on.
    scanningNothing.isScanning = true;
    CatalogInputs empty;
    // The registered list decides whether a folder has been added at all; the mounted count in the
    // status text comes from the scan report set on the next line.
    empty.registeredLocations = {"artifact-location.a"};
    empty.report.locations = {scan("/media/A", "A", true)};
    CatalogInputs scanning = empty;
    scanning.isScanning = true;
    CatalogInputs scanningWithRows = scanning;
    scanningWithRows.localModelEntries = {entry};
    CatalogInputs twoOfThree = scanningWithRows;
    // The copy came from a scanning state, so the flag has to be cleared to describe a finished
    // scan.
    twoOfThree.isScanning = false;
    // Still one registered location but two scans, one mounted and one not. The expected "1
    // location mounted, 1 unavailable" therefore follows the report and not the length of
    // `registeredLocations`.
    twoOfThree.report.locations = {scan("/media/A", "A", true), scan("/media/B", "B", false)};
    struct Case {
        const char* name;
        CatalogInputs inputs;
        const char* status;
        Body body;
        bool noFolderNote;
    } cases[] = {
        {"no folder added", none, "No storage location added", Body::rows, true},
        {"no folder added while a scan runs", scanningNothing, "No storage location added", Body::rows, true},
        {"folder but nothing found", empty, "0 local models, 1 location mounted", Body::nothingFound, false},
        {"scanning with nothing yet", scanning, "0 local models, 1 location mounted", Body::scanning, false},
        {"scanning keeps earlier rows", scanningWithRows, "1 local model, 1 location mounted", Body::rows, false},
        {"one unmounted of two", twoOfThree, "1 local model, 1 location mounted, 1 unavailable", Body::rows, false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(LocalCatalogTexts::statusText(item.inputs), item.status) << item.name;
        EXPECT_EQ(LocalCatalogTexts::body(item.inputs), item.body) << item.name;
        EXPECT_EQ(LocalCatalogTexts::showsNoFolderNote(item.inputs), item.noFolderNote) << item.name;
    }
    // The identifier is a fixed prefix plus the model id, unchanged. The catalog page's widget
    // test finds its rows by the same form.
    EXPECT_EQ(LocalCatalogTexts::rowIdentifier(ModelID{"kimi-k3"}), "model-row-kimi-k3");
}

TEST(CatalogBrowserTextTest, SearchFilter) {
    // The four entries differ in what a query can hit: a repository owner, a revision, a letter
    // that changes length when folded, and an id and name holding markup and a newline.
    const std::vector<PublishedModelReference> models{
        published("kimi-k3", "Kimi K3", "moonshotai/Kimi-K3", "abc123revision"),
        published("deepseek-v4", "DeepSeek V4 Flash", "deepseek-ai/DeepSeek-V4"),
        published("street", "Straße Model", "someone/street"),
        published("hf:owner/<b>x</b>", "<b>Bold</b>\nname", "owner/x"),
    };
    // Comparing ids instead of whole references also checks that the filter keeps the list's
    // order.
    const auto ids = [](const std::vector<PublishedModelReference>& list) {
        std::vector<std::string> result;
        for (const auto& model : list) result.push_back(model.id.description());
        return result;
    };
    // The blank query mixes ASCII whitespace with a no-break space, so trimming has to know both.
    // "STRASSE" finds "Straße" only with full case folding, where ß becomes "ss"; lowercasing
    // letter by letter would leave "straße" and miss it. The revision is given to the first model
    // but is not searched, so that query keeps nothing.
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> kept;
    } cases[] = {
        {"blank query keeps all", " \n\t\u00a0", {"kimi-k3", "deepseek-v4", "street", "hf:owner/<b>x</b>"}},
        {"owner part of the repository", "moonshotai", {"kimi-k3"}},
        {"revision only keeps nothing", "abc123revision", {}},
        {"lowercase finds capitals", "deepseek v4", {"deepseek-v4"}},
        {"full case folding", "STRASSE", {"street"}},
        {"trimmed before matching", "  kimi k3 \n", {"kimi-k3"}},
        {"identity text", "hf:owner", {"hf:owner/<b>x</b>"}},
        {"markup is plain text", "<b>bold</b>", {"hf:owner/<b>x</b>"}},
        {"no match", "llama", {}},
    };
    for (const auto& item : cases)
        EXPECT_EQ(ids(PublishedBrowserTexts::filteredModels(models, item.query)), item.kept) << item.name;
}

// Matching the long query afresh with work proportional to its length would cost about 10,000 ×
// 1,000,000 steps. No time is asserted, so a slow filter shows only in how long the test runs.
TEST(CatalogBrowserTextTest, HugeAndControlQueriesStayLinear) {
    const auto models = publishedList(10'000);
    std::string query(1'000'000, 'a');
    query[500] = '\x01';
    // The byte 0xFF never occurs in valid UTF-8, so the filter also has to get through a query
    // that cannot be decoded cleanly.
    query[501] = '\xff';
    EXPECT_TRUE(PublishedBrowserTexts::filteredModels(models, query).empty());
    EXPECT_EQ(PublishedBrowserTexts::filteredModels(models, "model 9999").size(), 1u);
}

// The source label is chosen in a fixed order: review notice, running refresh, error, then the
// list's origin. The first case sets notice, refresh and error together and still expects the
// notice's label.
TEST(CatalogBrowserTextTest, CountAndSourceLabel) {
    EXPECT_EQ(PublishedBrowserTexts::publishedModelCountText(0), "0 published models");
    EXPECT_EQ(PublishedBrowserTexts::publishedModelCountText(1), "1 published model");
    EXPECT_EQ(PublishedBrowserTexts::publishedModelCountText(3), "3 published models");

    // Only the presence of the notice matters to the label: the text "Review" set here does not
    // appear in the expected "Sample model list".
    const auto with = [](Origin origin, bool refreshing, bool error, bool notice) {
        CatalogInputs inputs;
        inputs.publishedModelsOrigin = origin;
        inputs.isRefreshingPublishedModels = refreshing;
        if (error) inputs.catalogError = "offline";
        if (notice) inputs.visualReviewNotice = "Review";
        return inputs;
    };
    // An error turns both a live and a cached list into "Saved list, offline", since there are
    // rows to fall back on. A bundled origin has no saved list behind it, so the same error reads
    // "Update unavailable".
    struct Case {
        const char* name;
        CatalogInputs inputs;
        const char* label;
    } cases[] = {
        {"review notice first", with(Origin::live, true, true, true), "Sample model list"},
        {"refreshing", with(Origin::cached, true, true, false), "Updating the list"},
        {"live", with(Origin::live, false, false, false), "Up to date"},
        {"live list after a failed refresh", with(Origin::live, false, true, false), "Saved list, offline"},
        {"cached", with(Origin::cached, false, false, false), "Saved model list"},
        {"cached with error", with(Origin::cached, false, true, false), "Saved list, offline"},
        {"bundled", with(Origin::bundled, false, false, false), "Loading…"},
        {"bundled with error", with(Origin::bundled, false, true, false), "Update unavailable"},
    };
    for (const auto& item : cases) EXPECT_EQ(PublishedBrowserTexts::sourceLabel(item.inputs), item.label) << item.name;
}

// No problem means no cards. With all three problems set, the whole vector is compared, which
// fixes the order (catalog error, cache warning, download setup) as well as wording and tone. The
// raw error text is carried in its own field, apart from the headline and the message.
TEST(CatalogBrowserTextTest, Cards) {
    CatalogInputs inputs;
    EXPECT_TRUE(PublishedBrowserTexts::cards(inputs).empty());
    inputs.catalogError = "The hub answered 500.";
    // The cards read `snapshotOrigin`, whereas the source label's cases set
    // `publishedModelsOrigin`; a test that sets the wrong one of the two would leave its result
    // unchanged.
    inputs.snapshotOrigin = Origin::cached;
    inputs.catalogCacheWarning = "disk full";
    inputs.downloadSetupError = "no service";
    const std::vector<BrowserCard> all{
        {"Hugging Face could not be reached.", "Showing the last saved model list.", "The hub answered 500.",
         StatusChipTone::caution},
        {"The latest models are shown.", "This list could not be saved for offline use.", "disk full",
         StatusChipTone::caution},
        {"Downloads are unavailable.", "You can still inspect published and local model details.", "no service",
         StatusChipTone::refuse},
    };
    EXPECT_EQ(PublishedBrowserTexts::cards(inputs), all);
    // The origin changes the message of the first card, so only that one is looked at again.
    inputs.snapshotOrigin = Origin::bundled;
    EXPECT_EQ(PublishedBrowserTexts::cards(inputs).front().message, "No saved model list is available yet.");
}

// The number of rows left after filtering is passed separately, because the inputs keep the whole
// list. A refresh counts as loading only while that whole list is empty: with two models and a
// query matching none, the body is `empty` and not `loading`.
TEST(CatalogBrowserTextTest, BodyAndEmptyTexts) {
    using Body = PublishedBrowserTexts::Body;
    CatalogInputs loading;
    // This flag wins over everything else, even with three filtered rows at hand.
    loading.isCatalogLoading = true;
    CatalogInputs refreshingEmpty;
    refreshingEmpty.isRefreshingPublishedModels = true;
    CatalogInputs refreshingWithList = refreshingEmpty;
    refreshingWithList.sortedPublishedModels = publishedList(2);
    struct Case {
        const char* name;
        CatalogInputs inputs;
        std::size_t filtered;
        Body body;
    } cases[] = {
        {"catalog loading", loading, 3, Body::loading},
        {"refreshing an empty list", refreshingEmpty, 0, Body::loading},
        {"refreshing keeps the rows", refreshingWithList, 2, Body::rows},
        {"nothing after the first load", CatalogInputs{}, 0, Body::empty},
        {"query matches nothing", refreshingWithList, 0, Body::empty},
    };
    for (const auto& item : cases)
        EXPECT_EQ(PublishedBrowserTexts::body(item.inputs, item.filtered), item.body) << item.name;
    // The query is trimmed before it is judged, so " \n" counts as no query and the text suggests
    // a refresh instead of another search.
    EXPECT_EQ(PublishedBrowserTexts::emptyTexts(" \n"),
              std::make_pair(std::string("No published models found"),
                             std::string("Refresh when a connection is available.")));
    EXPECT_EQ(PublishedBrowserTexts::emptyTexts("x"),
              std::make_pair(std::string("No matching models"), std::string("Try a model name or repository name.")));
}

// The three rows separate two facts: whether a copy is on the device and whether a catalog entry
// is known. "m" has both, "p" has only an entry and "c" has only a copy; the model page opens just
// for "m".
TEST(CatalogBrowserTextTest, RowsAndDeclaredSize) {
    FakeCatalogSource source;
    const auto local = published("m", "Model", "corvane/m");
    const auto pinned = published("p", "Pinned", "corvane/p");
    const auto copyOnly = published("c", "Copy only", "corvane/c");
    auto entryM = model_page_testing::entry(model_page_testing::descriptor("m", "Model"));
    auto entryP = model_page_testing::entry(model_page_testing::descriptor("p", "Pinned"));
    // Both byte counts have to be zero for the total to be zero, which is what yields "not
    // published".
    entryP.descriptor.payloadBytes = 0;
    entryP.descriptor.metadataBytes = 0;
    source.entriesByModel["m"] = entryM;
    // This entry is found through the publication key, while the one for "m" is found through its
    // model id.
    source.entriesByPublication[FakeCatalogSource::publicationKey(pinned)] = entryP;
    source.state.report.locations = {scan("/media/A", "A", true,
                                          {copyOf("m", "/media/A", ArtifactVerification::unverified),
                                           copyOf("c", "/media/A", ArtifactVerification::unverified)})};
    // Taken after the entries and the scan are in place, so that the rows are built from the
    // finished state.
    const auto inputs = source.inputs();

    const auto rowM = PublishedBrowserTexts::row(local, source, inputs);
    EXPECT_TRUE(rowM.opensModelPage());
    EXPECT_EQ(rowM.status(), (ModelRowStatusText{CVPageStatusTone::ready, "On this device"}));
    EXPECT_EQ(rowM.declaredSizeText(), CVFormat::bytes(entryM.descriptor.totalBytes()));
    EXPECT_EQ(rowM.subtitle(), ModelReadinessTexts::kindLabel(entryM.descriptor));

    const auto rowP = PublishedBrowserTexts::row(pinned, source, inputs);
    // Knowing the entry is not enough: without a local copy the row does not open the model page.
    EXPECT_FALSE(rowP.opensModelPage());
    EXPECT_EQ(rowP.status(), (ModelRowStatusText{CVPageStatusTone::idle, "Not on this device"}));
    EXPECT_EQ(rowP.declaredSizeText(), "not published");

    const auto rowC = PublishedBrowserTexts::row(copyOnly, source, inputs);
    EXPECT_TRUE(rowC.hasLocalCopy);
    EXPECT_FALSE(rowC.opensModelPage()) << "a copy without a catalog entry opens the loader";
    // No entry gives no size at all, which differs from the "not published" of an entry whose size
    // is zero. The spoken value then says that details load on open.
    EXPECT_FALSE(rowC.declaredSizeText().has_value());
    EXPECT_EQ(rowC.accessibilityValue(), "On this device. Details load on open");

    // With the payload at the top of the 64-bit range, adding any metadata bytes would wrap round
    // to a small number. The text has to stay at the maximum instead.
    auto huge = entryM.descriptor;
    huge.payloadBytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(PublishedBrowserTexts::declaredSizeText(huge),
              CVFormat::bytes(std::numeric_limits<std::uint64_t>::max()));
}

// The button is enabled only when live refresh is allowed and no refresh is running. The label
// depends on the running refresh alone, so a disallowed button still reads "Refresh".
TEST(CatalogBrowserTextTest, RefreshButtonAndLoaderState) {
    struct Case {
        const char* name;
        bool refreshing, allowed;
        const char* label;
        bool enabled;
    } cases[] = {
        {"idle", false, true, "Refresh", true},
        {"running", true, true, "Updating…", false},
        {"live refresh not allowed", false, false, "Refresh", false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(RefreshButtonTexts::label(item.refreshing), item.label) << item.name;
        EXPECT_EQ(RefreshButtonTexts::isEnabled(item.refreshing, item.allowed), item.enabled) << item.name;
    }
    using Content = PublishedLoaderState::Content;
    // A model page outranks a failure, and a failure outranks loading. This is why a late error
    // cannot take away a page that is already shown.
    EXPECT_EQ(PublishedLoaderState::choose(true, std::string("failed")), Content::modelPage);
    EXPECT_EQ(PublishedLoaderState::choose(false, std::string("failed")), Content::failed);
    EXPECT_EQ(PublishedLoaderState::choose(false, std::nullopt), Content::loading);
    EXPECT_EQ(PublishedLoaderState::loadingText("Kimi K3"), "Loading Kimi K3 details…");
}

}  // namespace
