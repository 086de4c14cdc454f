#include "hub/catalog-source/HuggingFaceCatalogSource.hpp"

#include "catalog/service/ModelCatalog.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "catalog/snapshot/CatalogError.hpp"
#include "catalog/testing/CatalogErrorText.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "hub/testing/InProcessTransport.hpp"
#include "platform/files/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace corvane {
namespace {

using testing::catalogErrorText;
using testing::HubStandIn;
using testing::InProcessTransport;
using testing::malformedText;
using testing::StandInFaults;
using testing::StandInFile;

const std::string kCatalogSourceRevision = "0123456789abcdef0123456789abcdef01234567";
// Foo gets a commit of its own, so a mix-up between repositories shows up in the comparisons.
const std::string kCatalogSourceOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kKimi = "selvarek/Kimi-K3-corvane";

class CatalogSourceAgainstStandIn : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: hub and transport have to come
    // before source, whose initialiser uses both.
    HubStandIn hub{HubStandIn::Options{3, 1}};
    std::shared_ptr<URLSessionTransport> transport = std::make_shared<URLSessionTransport>();
    HuggingFaceCatalogSource source{"selvarek", hub.baseURL(), transport};

    void SetUp() override {
        hub.addRepository({kKimi,
                           kCatalogSourceRevision,
                           {StandInFile::git("index.json", "{}"), StandInFile::lfs("layer-0/stream.bin", "0123456789"),
                            StandInFile::lfs("layer-1/stream.bin", "0123")}});
        hub.addRepository(
            {"selvarek/Foo-corvane", kCatalogSourceOtherRevision, {StandInFile::git("README.md", "hello")}});
        // This repository and the next two must not become references, each for a different
        // reason: no -corvane suffix, a name the source leaves out in spite of its suffix, and
        // another account.
        hub.addRepository({"selvarek/Notes", kCatalogSourceRevision, {StandInFile::git("a.md", "x")}});
        hub.addRepository(
            {"selvarek/DeepSeek-V4.1-Flash-corvane", kCatalogSourceRevision, {StandInFile::git("a.md", "x")}});
        hub.addRepository({"someone/Other-corvane", kCatalogSourceRevision, {StandInFile::git("a.md", "x")}});
    }

    // Rebuilds the URL that the source asks for first, so that a test can plant a link back to the
    // start.
    URL firstListingPage() const {
        return hub.baseURL()
            .appendingPathPieces({"api", "models"})
            .withQueryItems({{"author", "selvarek"}, {"expand", "sha"}});
    }
};

TEST_F(CatalogSourceAgainstStandIn, ListsAndResolvesTheOwnedRepositories) {
    const auto references = source.listPublishedModels();
    ASSERT_EQ(references.size(), 2u);
    // Sorted by display name, so Foo comes first although Kimi was added before it. An unknown
    // repository gets its id from "hf:" plus the repository id and its name by dropping the
    // suffix; a known one gets its fixed id and name.
    EXPECT_EQ(references[0],
              (PublishedModelReference{
                  ModelID{"hf:selvarek/Foo-corvane"}, "Foo", {"selvarek/Foo-corvane", kCatalogSourceOtherRevision}}));
    EXPECT_EQ(references[1], (PublishedModelReference{ModelID::kimiK3, "Kimi K3", {kKimi, kCatalogSourceRevision}}));
    // Four repositories of the account, one per page.
    EXPECT_EQ(hub.requests().size(), 4u);
    EXPECT_EQ(hub.requests()[0].target, "/api/models?author=selvarek&expand=sha");

    hub.clearRequests();
    const ModelCatalogSnapshot snapshot = source.fetchCatalog();
    ASSERT_EQ(snapshot.models.size(), 2u);
    EXPECT_EQ(snapshot.origin, ModelCatalogSnapshot::Origin::live);
    EXPECT_EQ(snapshot.retained, RetainedPublications::all());

    const ModelDescriptor& discovered = snapshot.models[0];
    // The whole descriptor is compared with one built by the source's own helper, from the 5 bytes
    // of "hello" and their git digest.
    EXPECT_EQ(discovered,
              HuggingFaceCatalogSource::discoveredDescriptor(
                  "selvarek/Foo-corvane", kCatalogSourceOtherRevision,
                  {RepoFile{"README.md", 5, FileDigest::gitBlobSHA1(HubStandIn::gitBlobSHA1Hex("hello")), false}}));
    // The helper made the expected value above, so that comparison cannot catch a mistake inside
    // it. These literals pin what it fills in. The only file is a git file, hence no payload and
    // one metadata file.
    EXPECT_EQ(discovered.id, ModelID{"hf:selvarek/Foo-corvane"});
    EXPECT_EQ(discovered.displayName, "Foo");
    EXPECT_EQ(discovered.runner, RunnerAvailability::none);
    EXPECT_EQ(discovered.licenseName, "unstated");
    EXPECT_EQ(discovered.payloadBytes, 0u);
    EXPECT_EQ(discovered.metadataFileCount, 1);

    // A known model keeps its bundled description and takes only its source and sizes from the
    // hub. The LFS files hold 10 and 4 bytes, giving a payload of 14 in two files with 10 as the
    // largest; index.json holds the 2 bytes of metadata.
    ModelDescriptor kimi = *bundledCatalogSnapshot().descriptor(ModelID::kimiK3);
    kimi = kimi.replacingSource(kKimi, kCatalogSourceRevision);
    kimi.payloadBytes = 14;
    kimi.metadataBytes = 2;
    kimi.payloadFileCount = 2;
    kimi.metadataFileCount = 1;
    kimi.largestFileBytes = 10;
    EXPECT_EQ(snapshot.models[1], kimi);
}

TEST_F(CatalogSourceAgainstStandIn, SendsTheTokenWithEveryListingPage) {
    int calls = 0;
    HuggingFaceCatalogSource withToken("selvarek", hub.baseURL(), transport, [&calls] {
        ++calls;
        return std::optional<std::string>("t");
    });
    withToken.listPublishedModels();
    // The token is fetched once for a listing and reused for each page, so one listing cannot mix
    // two tokens.
    EXPECT_EQ(calls, 1);
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer t");
        EXPECT_EQ(request.header("accept"), "application/json");
    }
}

TEST_F(CatalogSourceAgainstStandIn, RefusesNextLinksOutsideTheListing) {
    // Path and query match the listing exactly; only the origin is foreign, so the refusal has to
    // come from comparing the origin.
    hub.setListingLink([](const URL&, const std::optional<URL>&) {
        return std::optional<std::string>("http://localhost:1/api/models?author=selvarek&expand=sha");
    });
    EXPECT_EQ(catalogErrorText([&] { source.listPublishedModels(); }),
              malformedText("the model list returned an unauthorized next page: "
                            "http://localhost:1/api/models?author=selvarek&expand=sha"));
    // The listing stopped at the first page's link, with no further page asked of the hub.
    EXPECT_EQ(hub.requests().size(), 1u);

    const URL first = firstListingPage();
    // Ordinary links are left alone, and only the last page, which has no next one, is made to
    // point at the first. The loop therefore closes after several valid pages, which a comparison
    // with the previous page alone would not notice. The lambda holds its own copy of the first
    // URL because the hub keeps calling it after this statement.
    hub.setListingLink([first](const URL&, const std::optional<URL>& next) {
        return next ? std::optional(next->text()) : std::optional(first.text());
    });
    EXPECT_EQ(catalogErrorText([&] { source.listPublishedModels(); }),
              malformedText("the model list paginated back to " + first.text()));
}

TEST_F(CatalogSourceAgainstStandIn, PassesTreeRefusalsOnAndKeepsNothing) {
    StandInFaults faults;
    // The record for Foo now names a valid commit, but not the one the listing gave, as if the
    // repository had changed between the two requests.
    faults.editRevisionRecord = [](nlohmann::json& record) { record["sha"] = kCatalogSourceRevision; };
    hub.setFaults("selvarek/Foo-corvane", faults);
    TemporaryFolder folder;
    auto cache = std::make_shared<FileCatalogCache>(folder.file("corvane/model-catalog.json"));
    // A copy of the fixture's source, which shares its transport and so talks to the same hub.
    auto live = std::make_shared<HuggingFaceCatalogSource>(source);
    ModelCatalog catalog(live, bundledCatalogSnapshot(), cache);
    const std::string refusal = malformedText("repository info for selvarek/Foo-corvane served " +
                                              kCatalogSourceRevision + ", expected " + kCatalogSourceOtherRevision);
    EXPECT_EQ(catalogErrorText([&] { catalog.fetchLiveSnapshot(); }), refusal);
    // Kimi is intact, yet one refused repository fails the whole fetch: nothing partial may reach
    // the memo or the cache file. Both are checked before the refresh below, which could itself
    // change them.
    EXPECT_EQ(catalog.memo(), std::nullopt);
    EXPECT_EQ(cache->load(), std::nullopt);
    // Unlike fetchLiveSnapshot(), refresh() does not pass the error on, even when told to go live;
    // it falls back to the bundled snapshot.
    EXPECT_EQ(catalog.refresh(RefreshPolicy::forceLive()), bundledCatalogSnapshot());
}

TEST_F(CatalogSourceAgainstStandIn, ResolvesOnlyReferencesItWouldList) {
    // Exactly what the listing gives for this repository. The cases below each change one part of
    // it.
    const PublishedModelReference foo{
        ModelID{"hf:selvarek/Foo-corvane"}, "Foo", {"selvarek/Foo-corvane", kCatalogSourceOtherRevision}};
    EXPECT_EQ(source.resolve(foo).id, foo.id);

    // Id and name have to be those that follow from the repository id, so a reference altered by a
    // single character is refused.
    auto renamed = foo;
    renamed.displayName = "Foo!";
    EXPECT_EQ(catalogErrorText([&] { source.resolve(renamed); }),
              malformedText("the published model reference for selvarek/Foo-corvane changed identity"));
    // The id and name still belong to Foo, so this reference also has the wrong identity. The text
    // shows that ownership is checked before identity.
    auto other = foo;
    other.repository.repoID = "someone/Other-corvane";
    EXPECT_EQ(catalogErrorText([&] { source.resolve(other); }),
              malformedText("someone/Other-corvane is not an owned *-corvane repository"));
    // A branch name can move to other content, so only a full commit is accepted as a pin.
    auto unpinned = foo;
    unpinned.repository.revision = "main";
    EXPECT_EQ(catalogErrorText([&] { source.resolve(unpinned); }),
              "selvarek/Foo-corvane is pinned to 'main', which is not a 40-hex commit");

    // The identity and the commit are fine here; the refusal comes only once the file list turns
    // out to be empty.
    hub.addRepository({"selvarek/Empty-corvane", kCatalogSourceRevision, {}});
    EXPECT_EQ(
        catalogErrorText([&] {
            source.resolve(
                {ModelID{"hf:selvarek/Empty-corvane"}, "Empty", {"selvarek/Empty-corvane", kCatalogSourceRevision}});
        }),
        malformedText("selvarek/Empty-corvane at " + kCatalogSourceRevision + " lists no files"));
}

TEST(CatalogSourceRules, OwnedRepositories) {
    // The transport may be null because ownership is decided from the name alone.
    const HuggingFaceCatalogSource source("selvarek", *URL::parse("https://hub.test"), nullptr);
    EXPECT_TRUE(source.isOwnedRepository("selvarek/Foo-corvane"));
    // Account and suffix are matched with exact case, the part between them must not be empty, and
    // a second slash or a space is refused. The left-out DeepSeek name works the other way: its
    // lower-case spelling with a correct suffix is refused too, so that name is matched without
    // regard to case.
    for (const char* id : {"Selvarek/Foo-corvane", "selvarek/Foo-Corvane", "selvarek/-corvane", "selvarek/a/b-corvane",
                           "selvarek/DeepSeek-V4.1-Flash-corvane", "selvarek/deepseek-v4.1-flash-CORVANE",
                           "selvarek/deepseek-v4.1-flash-corvane", "selvarek/Foo corvane-corvane"}) {
        EXPECT_FALSE(source.isOwnedRepository(id)) << id;
    }
}

// One listing (pages of JSON items, the i-th linking to the i+1-th) and what it gives.
struct ListingCase {
    std::string name;
    std::vector<std::string> pages;
    std::string expected;  // the references as "id@revision;..." or the error text
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

// Runs one listing over canned pages and gives either the references or the error text, so a table
// needs just one expected string. Errors of other types are not caught and fail the test.
std::string listingOutcome(const std::vector<std::string>& pages, ModelListingLimits limits = {}) {
    auto transport = std::make_shared<InProcessTransport>([pages](const HTTPRequest& request) {
        std::size_t page = 0;
        // A request without p is the first page, index 0. The links built below always give p a
        // number, so the value can be read unchecked.
        for (const auto& item : request.url.queryItems()) {
            if (item.name == "p") page = std::stoul(*item.value);
        }
        // A page links on only while another follows: with three pages the first links to p=1, the
        // second to p=2 and the third to nothing.
        if (page + 1 < pages.size()) {
            return testing::jsonResponse(
                pages[page], "https://hub.test/api/models?author=selvarek&expand=sha&p=" + std::to_string(page + 1));
        }
        return testing::jsonResponse(pages[page]);
    });
    HuggingFaceCatalogSource source("selvarek", *URL::parse("https://hub.test"), transport, {}, limits);
    try {
        std::string text;
        for (const auto& reference : source.listPublishedModels()) {
            text += reference.id.rawValue + "@" + reference.repository.revision + ";";
        }
        return text;
    } catch (const CatalogError& error) {
        return error.what();
    }
}

TEST(CatalogSourceListing, BigListingsStopAtTheirPageLimit) {
    // Page 1024 has no next link, so the limit is reached but not passed, and the empty pages give
    // an empty result.
    const std::vector<std::string> full(1024, "[]");
    EXPECT_EQ(listingOutcome(full), "");
    // One page more makes page 1024 link onwards, and that is refused instead of returning a
    // shortened list.
    const std::vector<std::string> tooLong(1025, "[]");
    EXPECT_EQ(listingOutcome(tooLong), malformedText("the model list exceeded 1024 pagination pages"));
}

TEST(CatalogSourceListing, BigListingsStopAtTheirCapsOnKeptRepositories) {
    // Pins the defaults: 4096 repositories and 1 MiB of ids and commits. The calls below pass
    // smaller limits to reach them with few items.
    EXPECT_EQ(ModelListingLimits{}, (ModelListingLimits{4096, 1u << 20}));
    const std::string sha = std::string(40, 'c');
    std::vector<std::string> pages;
    // Three pages of two owned and two foreign items each: twelve items, of which six are kept, m0
    // to m5.
    for (int page = 0; page < 3; ++page) {
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < 2; ++i) {
            items.push_back({{"id", "selvarek/m" + std::to_string(page * 2 + i) + "-corvane"}, {"sha", sha}});
            items.push_back({{"id", "other/m" + std::to_string(i) + "-corvane"}, {"sha", sha}});  // not kept
        }
        pages.push_back(items.dump());
    }
    EXPECT_EQ(listingOutcome(pages, {5, 1u << 20}),
              malformedText("the model list named more than 5 owned repositories"));
    // Exactly six are allowed with a limit of six, so the limit is inclusive. The six foreign
    // items do not count, or this call would fail as well.
    const std::string six = listingOutcome(pages, {6, 1u << 20});
    EXPECT_NE(six.find("m5"), std::string::npos) << six;
    EXPECT_EQ(six.find("the model list"), std::string::npos) << six;
    // Each kept repository holds 19 id bytes and 40 commit bytes: the third passes 150.
    EXPECT_EQ(listingOutcome(pages, {100, 150}),
              malformedText("the model list named more than 150 bytes of repository ids and commits"));
}

// Two well-formed commits, 40 lower-case hex digits each, that differ from one another.
const std::string kA = std::string(40, 'a');
const std::string kB = std::string(40, 'b');

// An item is judged by its id first. One that is not owned, or has no usable id, is skipped
// whatever its sha holds, while an owned one with a bad sha fails the whole listing.
class ListingItems : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingItems, FollowTheItemRules) { EXPECT_EQ(listingOutcome(GetParam().pages), GetParam().expected); }

// A sha that is not a string is reported like a missing one, and upper-case hex is refused, not
// folded. The same repository twice with one commit collapses into one reference; with two commits
// there is no telling which is meant, so it is an error. Sorting ignores case and compares numbers
// by value: Kimi K3, m9, M10, where plain byte order would put M10 before m9. A page that does not
// parse gets the same text as one of the wrong shape.
INSTANTIATE_TEST_SUITE_P(
    Pages, ListingItems,
    ::testing::Values(
        ListingCase{
            "SkipsForeignAndMalformedIds",
            {R"([{"id":"Selvarek/Foo-corvane","sha":"x"},{"id":"selvarek/Foo-Corvane"},{"id":"selvarek/-corvane"},
                        {"id":"selvarek/a/b-corvane"},{"id":7},{"sha":"x"},{"id":"SELVAREK/DeepSeek-V4.1-Flash-corvane"},
                        {"id":"selvarek/deepseek-v4.1-flash-corvane"}])"},
            ""},
        ListingCase{"OwnedWithoutSha",
                    {R"([{"id":"selvarek/Foo-corvane"}])"},
                    "selvarek/Foo-corvane is pinned to '<no sha in the listing>', which is not a 40-hex commit"},
        ListingCase{"OwnedWithNumericSha",
                    {R"([{"id":"selvarek/Foo-corvane","sha":1}])"},
                    "selvarek/Foo-corvane is pinned to '<no sha in the listing>', which is not a 40-hex commit"},
        ListingCase{"SameCommitOnTwoPages",
                    {R"([{"id":"selvarek/Foo-corvane","sha":")" + kA + R"("}])",
                     R"([{"id":"selvarek/Foo-corvane","sha":")" + kA + R"("}])"},
                    "hf:selvarek/Foo-corvane@" + kA + ";"},
        ListingCase{"TwoCommitsForOneRepository",
                    {R"([{"id":"selvarek/Foo-corvane","sha":")" + kA + R"("}])",
                     R"([{"id":"selvarek/Foo-corvane","sha":")" + kB + R"("}])"},
                    malformedText("the model list names selvarek/Foo-corvane more than once with different commits")},
        ListingCase{"UpperCaseCommit",
                    {R"([{"id":"selvarek/Foo-corvane","sha":"ABCDEF0123456789ABCDEF0123456789ABCDEF01"}])"},
                    "selvarek/Foo-corvane is pinned to 'ABCDEF0123456789ABCDEF0123456789ABCDEF01', which is not a "
                    "40-hex commit"},
        ListingCase{"SortedByDisplayNameNaturally",
                    {R"([{"id":"selvarek/M10-corvane","sha":")" + kA + R"("},{"id":"selvarek/m9-corvane","sha":")" +
                     kB + R"("},{"id":"selvarek/Kimi-K3-corvane","sha":")" + kA + R"("}])"},
                    "kimi-k3@" + kA + ";hf:selvarek/m9-corvane@" + kB + ";hf:selvarek/M10-corvane@" + kA + ";"},
        ListingCase{"ObjectPage",
                    {R"({"id":"selvarek/Foo-corvane"})"},
                    malformedText("the model list page is not an array of objects")},
        ListingCase{"ArrayOfTexts",
                    {R"(["selvarek/Foo-corvane"])"},
                    malformedText("the model list page is not an array of objects")},
        ListingCase{"NotJSON", {"<html>"}, malformedText("the model list page is not an array of objects")}),
    [](const auto& info) { return info.param.name; });

TEST(CatalogSourceListing, StatusesAndLinks) {
    auto notFound =
        std::make_shared<InProcessTransport>([](const HTTPRequest&) { return HTTPResponse(404, {}, HTTPBody{}); });
    const HuggingFaceCatalogSource missing("selvarek", *URL::parse("https://hub.test"), notFound);
    // The error names the URL that was asked, which also pins the first listing URL and the order
    // of its items.
    EXPECT_EQ(catalogErrorText([&] { missing.modelListing({}); }),
              "HTTP 404 from https://hub.test/api/models?author=selvarek&expand=sha");

    // A relative link is reported with its text as malformed; it is not resolved against the page
    // it came from.
    auto relative = std::make_shared<InProcessTransport>(
        [](const HTTPRequest&) { return testing::jsonResponse("[]", "/api/models?author=selvarek&expand=sha&p=2"); });
    const HuggingFaceCatalogSource badLink("selvarek", *URL::parse("https://hub.test"), relative);
    EXPECT_EQ(
        catalogErrorText([&] { badLink.modelListing({}); }),
        malformedText("the model list returned a malformed next page: /api/models?author=selvarek&expand=sha&p=2"));

    // Without a scheme, "hub.test" still parses but cannot carry the listing URL. The transport
    // would have answered with the bad link above, so the different text shows that the refusal
    // comes before any request.
    const HuggingFaceCatalogSource relativeEndpoint("selvarek", *URL::parse("hub.test"), relative);
    EXPECT_EQ(catalogErrorText([&] { relativeEndpoint.modelListing({}); }),
              malformedText("could not build the model list URL"));
}

struct PageKeyCase {
    std::string name;
    std::string page;
    // Absent: refused; otherwise the page whose key it must share ("" for the base itself).
    std::optional<std::string> sameAs;
};

void PrintTo(const PageKeyCase& c, std::ostream* out) { *out << c.name; }

// The listing URL that the source builds for the endpoint used in these tests.
const std::string kBase = "https://hub.test/api/models?author=selvarek&expand=sha";

class ModelListPageKeys : public ::testing::TestWithParam<PageKeyCase> {};

// Keys are compared with each other and never with a literal, so their format can change without
// touching the table.
TEST_P(ModelListPageKeys, AcceptOnlyTheListingsOwnPages) {
    const HuggingFaceCatalogSource source("selvarek", *URL::parse("https://hub.test"), nullptr);
    const URL base = *URL::parse(kBase);
    const auto key = source.modelListPageKey(*URL::parse(GetParam().page), base);
    // A page outside the listing has no key at all.
    if (!GetParam().sameAs) {
        EXPECT_EQ(key, std::nullopt);
        return;
    }
    const std::string other = GetParam().sameAs->empty() ? kBase : *GetParam().sameAs;
    // Needed before the comparison: if both pages were refused, two nullopts would compare equal
    // and the case would pass.
    ASSERT_TRUE(key);
    EXPECT_EQ(key, source.modelListPageKey(*URL::parse(other), base));
}

// Spellings of the same page share a key: item order, host case, the default port 443 and leading
// zeros (007 is 7, 0100 is 100) make no difference. Everything else must match the listing:
// origin, path, author with its case, and no fragment or user info. Only p, limit and cursor may
// be added. Numbers are plain digits that fit in 64 bits, so -1, 1e3 and 2^64 are refused, as are
// an empty cursor and a repeated one.
INSTANTIATE_TEST_SUITE_P(
    Links, ModelListPageKeys,
    ::testing::Values(
        PageKeyCase{"TheBase", kBase, ""},
        PageKeyCase{"ReorderedItems", "https://hub.test/api/models?expand=sha&author=selvarek", ""},
        PageKeyCase{"ExplicitDefaultPortAndUpperCaseHost", "HTTPS://HUB.test:443/api/models?author=selvarek&expand=sha",
                    ""},
        PageKeyCase{"LeadingZerosInP", "https://hub.test/api/models?author=selvarek&expand=sha&p=007",
                    "https://hub.test/api/models?author=selvarek&expand=sha&p=7"},
        PageKeyCase{"CursorAndLimit", "https://hub.test/api/models?author=selvarek&expand=sha&cursor=abc&limit=0100",
                    "https://hub.test/api/models?limit=100&cursor=abc&author=selvarek&expand=sha"},
        PageKeyCase{"AnotherHost", "https://other.test/api/models?author=selvarek&expand=sha", std::nullopt},
        PageKeyCase{"PlainHTTP", "http://hub.test/api/models?author=selvarek&expand=sha", std::nullopt},
        PageKeyCase{"Port8443", "https://hub.test:8443/api/models?author=selvarek&expand=sha", std::nullopt},
        PageKeyCase{"Fragment", "https://hub.test/api/models?author=selvarek&expand=sha#x", std::nullopt},
        PageKeyCase{"UserInfo", "https://me@hub.test/api/models?author=selvarek&expand=sha", std::nullopt},
        PageKeyCase{"OtherPath", "https://hub.test/api/models/?author=selvarek&expand=sha", std::nullopt},
        PageKeyCase{"FullItem", "https://hub.test/api/models?author=selvarek&expand=sha&full=true", std::nullopt},
        PageKeyCase{"SecondExpand", "https://hub.test/api/models?author=selvarek&expand=sha&expand=sha", std::nullopt},
        PageKeyCase{"OtherAuthor", "https://hub.test/api/models?author=Selvarek&expand=sha", std::nullopt},
        PageKeyCase{"NoAuthor", "https://hub.test/api/models?expand=sha", std::nullopt},
        PageKeyCase{"NegativeP", "https://hub.test/api/models?author=selvarek&expand=sha&p=-1", std::nullopt},
        PageKeyCase{"EmptyP", "https://hub.test/api/models?author=selvarek&expand=sha&p=", std::nullopt},
        PageKeyCase{"ScientificLimit", "https://hub.test/api/models?author=selvarek&expand=sha&limit=1e3",
                    std::nullopt},
        PageKeyCase{"HugeP", "https://hub.test/api/models?author=selvarek&expand=sha&p=18446744073709551616",
                    std::nullopt},
        PageKeyCase{"EmptyCursor", "https://hub.test/api/models?author=selvarek&expand=sha&cursor=", std::nullopt},
        PageKeyCase{"TwoCursors", "https://hub.test/api/models?author=selvarek&expand=sha&cursor=a&cursor=b",
                    std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ModelListPageKeys, DistinctPagesHaveDistinctKeys) {
    const HuggingFaceCatalogSource source("selvarek", *URL::parse("https://hub.test"), nullptr);
    const URL base = *URL::parse(kBase);
    // Two pages of one listing must not share a key, or moving on could be taken for a return to a
    // page already read.
    EXPECT_NE(source.modelListPageKey(*URL::parse(kBase + "&p=1"), base),
              source.modelListPageKey(*URL::parse(kBase + "&p=2"), base));
    // The value is 1 in both, so the key has to hold the item's name as well; values alone would
    // merge these two pages.
    EXPECT_NE(source.modelListPageKey(*URL::parse(kBase + "&cursor=1"), base),
              source.modelListPageKey(*URL::parse(kBase + "&p=1"), base));
}

}  // namespace
}  // namespace corvane
