#include "hub/tree/HuggingFaceTreeClient.hpp"

#include "catalog/identity/HubURL.hpp"
#include "catalog/snapshot/CatalogError.hpp"
#include "catalog/testing/CatalogErrorText.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "hub/testing/InProcessTransport.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "hub/tree/SiblingsDigest.hpp"
#include "platform/json/StrictReader.hpp"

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

const std::string kRepository = "selvarek/Tree-corvane";
// Pinned revisions must be 40 lower-case hex digits. The second constant is just as well formed,
// so tests that use it get past the format check and reach the comparison of commits.
const std::string kTreeClientRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kTreeClientOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";

// Mixes git and LFS files in two folders and at the root, so one fetch covers both digest kinds
// and both payload and metadata paths. The hostile cases name these paths, and SiblingNamedTwice
// needs config.json to be the first sibling in the record, so changes here reach far.
std::vector<StandInFile> standardFiles() {
    return {StandInFile::git("config.json", "{\"a\":1}"), StandInFile::git("unit-0/manifest.json", "[]"),
            StandInFile::lfs("unit-0/weights.bin", std::string(300, 'w')), StandInFile::git("README.md", "hello"),
            StandInFile::lfs("unit-1/experts.bin", "experts")};
}

StandInFaults servingCommit(std::string commit) {
    StandInFaults faults;
    faults.servedCommit = std::move(commit);
    return faults;
}

// Members are built in declaration order, and the client's initializer reads both the transport
// and the hub's base URL, so the client must stay last. Destruction runs the other way, so the hub
// outlives the client. GoogleTest makes a new fixture for each test, so faults and recorded
// requests don't carry over.
class TreeClientAgainstStandIn : public ::testing::Test {
protected:
    HubStandIn hub{HubStandIn::Options{2, 1}};
    std::shared_ptr<URLSessionTransport> transport = std::make_shared<URLSessionTransport>();
    HuggingFaceTreeClient client{transport, hub.baseURL()};

    void SetUp() override { hub.addRepository({kRepository, kTreeClientRevision, standardFiles()}); }

    // Built at run time because the hub's port isn't known beforehand. The text of this URL
    // includes the query, while path() leaves it out, which is why the request check below appends
    // the query by hand.
    URL firstTreePage() const { return treeURL(HuggingFaceRepoRef{kRepository, kTreeClientRevision}, hub.baseURL()); }
};

TEST_F(TreeClientAgainstStandIn, ListsEveryPageAsTheFilesTheHubServes) {
    const RepositoryTree tree = client.fetchTree(kRepository, kTreeClientRevision);

    std::vector<RepoFile> expected;
    for (const auto& file : standardFiles()) {
        const auto& bytes = std::get<std::string>(file.content);
        expected.push_back(RepoFile{file.path, bytes.size(),
                                    file.isLFS ? FileDigest::sha256(HubStandIn::sha256Hex(bytes))
                                               : FileDigest::gitBlobSHA1(HubStandIn::gitBlobSHA1Hex(bytes)),
                                    RepoFile::isPayloadPath(file.path)});
    }
    // The client returns files ordered by path, not in the order they were added. The comparison
    // is bytewise, so README.md comes before config.json because 'R' (0x52) is below 'c' (0x63).
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(tree.files, expected);

    RepositoryPathSet paths;
    for (const auto& file : expected) paths.insert(file.path);
    // Both sides use the same digest function, so this shows only that the client digested the
    // right set of paths. The digest format itself is pinned by the known answers at the end.
    EXPECT_EQ(tree.siblingsDigest, siblingsDigest(paths));

    // A plan made from the tree holds the served files byte for byte in its JSON form.
    const DownloadPlan plan =
        DownloadPlan::make(ModelID{"hf:" + kRepository}, {kRepository, kTreeClientRevision}, tree.files, std::nullopt);
    EXPECT_EQ(nlohmann::json(plan)["files"], nlohmann::json(expected));
    EXPECT_NO_THROW(validateDownloadPlan(plan));

    // 7 entries (5 files, 2 folders) in pages of 2, then the revision record.
    const auto requests = hub.requests();
    // Four tree pages (2 + 2 + 2 + 1 entries) and one record make five. ASSERT stops the test here
    // on a mismatch, which keeps the indexing below in range.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].target, firstTreePage().path() + "?recursive=1&expand=1");
    EXPECT_EQ(requests[4].target,
              "/api/models/selvarek/Tree-corvane/revision/" + kTreeClientRevision + "?expand=sha&expand=siblings");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("authorization"), std::nullopt);
    }
}

TEST_F(TreeClientAgainstStandIn, AsksTheTokenAnewForEveryRequest) {
    int calls = 0;
    // The lambda holds a reference to calls, so the counter has to outlive the client. It counts
    // up before building the token, so the first request carries secret-1 and the fifth, the
    // revision record, carries secret-5.
    HuggingFaceTreeClient withToken(transport, hub.baseURL(), [&calls]() -> std::optional<std::string> {
        ++calls;
        return "secret-" + std::to_string(calls);
    });
    withToken.fetchTree(kRepository, kTreeClientRevision);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 5u);
    // Exactly one call per request: a token kept from an earlier page would give fewer, and an
    // extra lookup would give more.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-1");
    EXPECT_EQ(requests[4].header("authorization"), "Bearer secret-5");

    // Drops the five earlier requests so that index 0 below is the one made by the next client.
    hub.clearRequests();
    // A provider that returns no token leaves the authorization header out altogether, just as
    // having no provider does.
    HuggingFaceTreeClient silentToken(transport, hub.baseURL(), [] { return std::optional<std::string>(); });
    silentToken.fetchFile("config.json", kRepository, kTreeClientRevision);
    EXPECT_EQ(hub.requests().at(0).header("authorization"), std::nullopt);
}

// The final check covers all four calls together: each name, path and revision is validated before
// a URL is requested. Upper-case hex is refused even though its digits match the known revision.
TEST_F(TreeClientAgainstStandIn, RefusesNamesAndRevisionsBeforeAnyRequest) {
    EXPECT_EQ(catalogErrorText([&] { client.fetchTree("selvarek/a/b", kTreeClientRevision); }),
              malformedText("'selvarek/a/b' is not a canonical Hugging Face repository ID"));
    EXPECT_EQ(catalogErrorText([&] { client.fetchTree(kRepository, "0123456789ABCDEF0123456789ABCDEF01234567"); }),
              kRepository + " is pinned to '0123456789ABCDEF0123456789ABCDEF01234567', which is not a 40-hex commit");
    EXPECT_EQ(catalogErrorText([&] { client.fetchFile("a.bin", kRepository, "main"); }),
              kRepository + " is pinned to 'main', which is not a 40-hex commit");
    EXPECT_EQ(catalogErrorText([&] { client.fetchFile("../a.bin", kRepository, kTreeClientRevision); }),
              malformedText("'../a.bin' is not a canonical repository-relative path"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(TreeClientAgainstStandIn, FetchesSingleFilesAtTheRevision) {
    auto body = client.fetchFile("config.json", kRepository, kTreeClientRevision);
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body->begin(), body->end()), "{\"a\":1}");
    // A file the hub doesn't have comes back as nullopt, so callers can probe for optional files
    // without catching errors.
    EXPECT_EQ(client.fetchFile("missing.json", kRepository, kTreeClientRevision), std::nullopt);

    // The reported commit may arrive wrapped in double quotes; it still counts as the requested
    // revision.
    hub.setFaults(kRepository, servingCommit("\"" + kTreeClientRevision + "\""));
    EXPECT_TRUE(client.fetchFile("config.json", kRepository, kTreeClientRevision));
    hub.setFaults(kRepository, servingCommit(""));
    EXPECT_TRUE(client.fetchFile("config.json", kRepository, kTreeClientRevision));
    // A well-formed but different commit is refused even though the body arrived, because those
    // bytes belong to another revision than the pinned one.
    hub.setFaults(kRepository, servingCommit(kTreeClientOtherRevision));
    EXPECT_EQ(catalogErrorText([&] { client.fetchFile("config.json", kRepository, kTreeClientRevision); }),
              malformedText("asked for " + kTreeClientRevision + " and was served " + kTreeClientOtherRevision +
                            " for config.json"));

    // A revision the hub does not know answers 404 for the file: absent, not an error.
    EXPECT_EQ(client.fetchFile("config.json", kRepository, kTreeClientOtherRevision), std::nullopt);
}

TEST_F(TreeClientAgainstStandIn, ReportsOtherStatusesAsTransportFailures) {
    // From here on the override answers each request with 503. Unlike a 404 for a file, this must
    // not be taken as absence, so both the tree and the file call end in an error that names the
    // full URL.
    hub.setOverride([](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        return true;
    });
    EXPECT_EQ(catalogErrorText([&] { client.fetchTree(kRepository, kTreeClientRevision); }),
              "HTTP 503 from " + firstTreePage().text());
    const URL file = resolveURL(HuggingFaceRepoRef{kRepository, kTreeClientRevision}, "config.json", hub.baseURL());
    EXPECT_EQ(catalogErrorText([&] { client.fetchFile("config.json", kRepository, kTreeClientRevision); }),
              "HTTP 503 from " + file.text());
}

// One hostile answer of the stand-in and the refusal it must meet.
struct HostileTreeCase {
    // Becomes the GoogleTest parameter name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    std::string name;
    // Sets the faults up; gets the stand-in and the first tree page's URL.
    std::function<void(HubStandIn&, const URL& firstPage)> arrange;
    // The expected error text; gets the first page's URL.
    std::function<std::string(const URL& firstPage)> expected;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name in failures;
// without it the struct would be shown as raw bytes.
void PrintTo(const HostileTreeCase& c, std::ostream* out) { *out << c.name; }

// The edit receives the whole listing, not a single page, so a case can reach any entry by path no
// matter which page it ends up on.
StandInFaults editingEntries(std::function<void(nlohmann::json&)> edit) {
    StandInFaults faults;
    faults.editTreeEntries = std::move(edit);
    return faults;
}

// The edit gets the record by reference and may replace it entirely, as RecordThatIsAnArray does.
StandInFaults editingRecord(std::function<void(nlohmann::json&)> edit) {
    StandInFaults faults;
    faults.editRevisionRecord = std::move(edit);
    return faults;
}

// Finds the entry of `path` in the stand-in's tree entries.
nlohmann::json& entryOf(nlohmann::json& entries, const std::string& path) {
    for (auto& entry : entries) {
        if (entry["path"] == path) return entry;
    }
    // Throws so that a case whose target is no longer in the listing fails loudly instead of
    // leaving the answer untouched. The reference returned above points into the array, so changes
    // through it alter the served entry.
    throw std::logic_error("no entry " + path);
}

// Pairs an edit of the tree entries with a refusal that doesn't depend on the URL. Both lambdas
// capture by value because they run long after this function has returned.
HostileTreeCase entryCase(std::string name, std::function<void(nlohmann::json&)> edit, std::string reason) {
    return {std::move(name), [edit](HubStandIn& hub, const URL&) { hub.setFaults(kRepository, editingEntries(edit)); },
            [reason](const URL&) { return malformedText(reason); }};
}

// Works like entryCase but edits the revision record, which the client reads only after the tree
// pages, so the tree itself is good in these cases.
HostileTreeCase recordCase(std::string name, std::function<void(nlohmann::json&)> edit, std::string reason) {
    return {std::move(name), [edit](HubStandIn& hub, const URL&) { hub.setFaults(kRepository, editingRecord(edit)); },
            [reason](const URL&) { return malformedText(reason); }};
}

// Leaves the normal next links alone and puts the hostile target only on the page that would have
// none. The client therefore walks the full listing through good links first and meets the bad
// link at the end.
HostileTreeCase linkCase(std::string name, std::function<std::optional<std::string>(const URL& firstPage)> target,
                         std::function<std::string(const URL& firstPage)> expected) {
    return {std::move(name),
            [target](HubStandIn& hub, const URL& firstPage) {
                StandInFaults faults;
                faults.treeLink = [target, firstPage](const URL&, const std::optional<URL>& next) {
                    return next ? std::optional(next->text()) : target(firstPage);
                };
                hub.setFaults(kRepository, std::move(faults));
            },
            std::move(expected)};
}

// Keeps scheme, host and port and replaces everything from "/api" to the end, query included. This
// gives a link of the same origin with a different spelling.
std::string withPath(const URL& page, const std::string& replacement) {
    return page.text().replace(page.text().find("/api"), std::string::npos, replacement);
}

const std::string kInfo = "repository info for " + kRepository;

// Link cases come first, then entry cases, then record cases, in the order the client meets those
// parts of the answer. Each changes one thing in an otherwise good answer: the bad oid is still 40
// characters long with only its last one not hex, and the wrong sizes 5.5, -5 and "5" stay close
// to README.md's real 5 bytes.
std::vector<HostileTreeCase> hostileTreeCases() {
    std::vector<HostileTreeCase> cases = {
        linkCase(
            "NextLinkToAnotherHost",
            [](const URL& first) { return "http://localhost:" + std::to_string(*first.port()) + "/x"; },
            [](const URL& first) {
                // Origins are compared by host as written, not by where it leads: localhost on the
                // same port still counts as another origin than 127.0.0.1.
                return malformedText("the tree API returned a cross-origin next page: http://localhost:" +
                                     std::to_string(*first.port()) + "/x");
            }),
        linkCase(
            "NextLinkOverAnotherScheme",
            [](const URL& first) { return "https://127.0.0.1:" + std::to_string(*first.port()) + "/x"; },
            [](const URL& first) {
                return malformedText("the tree API returned a cross-origin next page: https://127.0.0.1:" +
                                     std::to_string(*first.port()) + "/x");
            }),
        linkCase(
            "NextLinkBackToTheFirstPage", [](const URL& first) { return first.text(); },
            [](const URL& first) { return malformedText("the tree API paginated back to " + first.text()); }),
        linkCase(
            "NextLinkBackToTheFirstPageSpelledDifferently",
            [](const URL& first) { return withPath(first, first.path() + "?expand=1&recursive=1"); },
            [](const URL& first) {
                // Swapping the two query parameters doesn't hide the loop, so pages already seen
                // are recognised by their parameters rather than by raw text. The message still
                // quotes the link as it was served.
                return malformedText("the tree API paginated back to " +
                                     withPath(first, first.path() + "?expand=1&recursive=1"));
            }),
        linkCase(
            "RelativeNextLink", [](const URL& first) { return first.path(); },
            [](const URL& first) {
                // A link without scheme and host is refused, not resolved against the current
                // page.
                return malformedText("the tree API returned a malformed next page: " + first.path());
            }),
        entryCase(
            "PathTwiceOnOnePage", [](nlohmann::json& e) { e.insert(e.begin(), entryOf(e, "README.md")); },
            "the tree lists 'README.md' more than once"),
        entryCase(
            "PathTwiceOnTwoPages", [](nlohmann::json& e) { e.push_back(entryOf(e, "README.md")); },
            "the tree lists 'README.md' more than once"),
        entryCase(
            "EntryWithoutPath", [](nlohmann::json& e) { entryOf(e, "README.md").erase("path"); },
            "a tree entry has no 'path'"),
        entryCase(
            "EntryWithNumericPath", [](nlohmann::json& e) { entryOf(e, "README.md")["path"] = 7; },
            "a tree entry has no 'path'"),
        entryCase(
            "EntryAboveTheRoot", [](nlohmann::json& e) { entryOf(e, "README.md")["path"] = "../README.md"; },
            "tree path '../README.md' is not a canonical repository-relative path"),
        entryCase(
            "EntryWithTwoSlashes", [](nlohmann::json& e) { entryOf(e, "README.md")["path"] = "unit-0//README.md"; },
            "tree path 'unit-0//README.md' is not a canonical repository-relative path"),
        entryCase(
            "EntryWithDriveLetter", [](nlohmann::json& e) { entryOf(e, "README.md")["path"] = "C:\\README.md"; },
            "tree path 'C:\\README.md' is not a canonical repository-relative path"),
        entryCase(
            "LfsThatIsNotAnObject", [](nlohmann::json& e) { entryOf(e, "unit-0/weights.bin")["lfs"] = "x"; },
            "'unit-0/weights.bin' carries an invalid lfs object"),
        entryCase(
            "LfsWithShortOid",
            [](nlohmann::json& e) { entryOf(e, "unit-0/weights.bin")["lfs"]["oid"] = std::string(63, 'a'); },
            "'unit-0/weights.bin' carries an invalid lfs sha256"),
        entryCase(
            "EmptyLfsObject",
            [](nlohmann::json& e) { entryOf(e, "unit-0/weights.bin")["lfs"] = nlohmann::json::object(); },
            "'unit-0/weights.bin' carries an invalid lfs sha256"),
        entryCase(
            "NoOidAtAll", [](nlohmann::json& e) { entryOf(e, "README.md").erase("oid"); },
            "'README.md' carries neither an oid nor an lfs oid"),
        entryCase(
            "OidThatIsNotHex", [](nlohmann::json& e) { entryOf(e, "README.md")["oid"] = std::string(39, 'a') + "g"; },
            "'README.md' carries an invalid git blob oid"),
        entryCase(
            "BooleanSize", [](nlohmann::json& e) { entryOf(e, "README.md")["size"] = true; },
            "'README.md' carries no valid integer size"),
        entryCase(
            "FractionalSize", [](nlohmann::json& e) { entryOf(e, "README.md")["size"] = 5.5; },
            "'README.md' carries no valid integer size"),
        entryCase(
            "NegativeSize", [](nlohmann::json& e) { entryOf(e, "README.md")["size"] = -5; },
            "'README.md' carries no valid integer size"),
        entryCase(
            "SizeAsText", [](nlohmann::json& e) { entryOf(e, "README.md")["size"] = "5"; },
            "'README.md' carries no valid integer size"),
        entryCase(
            "MissingSize", [](nlohmann::json& e) { entryOf(e, "README.md").erase("size"); },
            "'README.md' carries no valid integer size"),
        entryCase(
            "TreeAddsAPath",
            [](nlohmann::json& e) {
                // Plain auto makes a copy. With a reference, the next line would rename README.md
                // itself, and the push would then produce a duplicate path instead of an added
                // one.
                auto extra = entryOf(e, "README.md");
                extra["path"] = "zz-extra.md";
                e.push_back(extra);
            },
            "the paginated tree for " + kRepository + " at " + kTreeClientRevision +
                " is not complete: tree added 1 path(s), first 'zz-extra.md'"),
        recordCase(
            "SiblingsDifferFromTheTree",
            [](nlohmann::json& r) {
                // Compared with the five served files, this record names two that the tree lacks
                // and leaves out unit-0/manifest.json, hence 2 omitted and 1 added. z-missing.bin
                // stands before b-missing.bin on purpose: the message must name the first by sort
                // order, not by position.
                r["siblings"] = nlohmann::json::array({{{"rfilename", "config.json"}},
                                                       {{"rfilename", "unit-0/weights.bin"}},
                                                       {{"rfilename", "unit-1/experts.bin"}},
                                                       {{"rfilename", "z-missing.bin"}},
                                                       {{"rfilename", "b-missing.bin"}},
                                                       {{"rfilename", "README.md"}}});
            },
            "the paginated tree for " + kRepository + " at " + kTreeClientRevision +
                " is not complete: tree omitted 2 repository-info path(s), first 'b-missing.bin'; tree added 1 "
                "path(s), first 'unit-0/manifest.json'"),
        recordCase(
            "RecordForAnotherCommit", [](nlohmann::json& r) { r["sha"] = kTreeClientOtherRevision; },
            kInfo + " served " + kTreeClientOtherRevision + ", expected " + kTreeClientRevision),
        recordCase(
            "RecordWithUpperCaseSha", [](nlohmann::json& r) { r["sha"] = "0123456789ABCDEF0123456789ABCDEF01234567"; },
            kInfo + " served 0123456789ABCDEF0123456789ABCDEF01234567, expected " + kTreeClientRevision),
        recordCase(
            "RecordWithoutSha", [](nlohmann::json& r) { r.erase("sha"); },
            kInfo + " served <no sha>, expected " + kTreeClientRevision),
        recordCase(
            "RecordWithoutSiblings", [](nlohmann::json& r) { r.erase("siblings"); },
            kInfo + " carries no siblings file authority"),
        recordCase(
            "SiblingsThatAreTexts", [](nlohmann::json& r) { r["siblings"] = nlohmann::json::array({"README.md"}); },
            kInfo + " carries no siblings file authority"),
        recordCase(
            "SiblingWithoutName", [](nlohmann::json& r) { r["siblings"][0] = nlohmann::json::object(); },
            kInfo + " carries an invalid sibling path"),
        recordCase(
            "SiblingAboveTheRoot", [](nlohmann::json& r) { r["siblings"][0]["rfilename"] = "/etc/passwd"; },
            kInfo + " carries an invalid sibling path"),
        recordCase(
            "SiblingNamedTwice", [](nlohmann::json& r) { r["siblings"].push_back(r["siblings"][0]); },
            kInfo + " names 'config.json' more than once"),
        recordCase(
            "RecordThatIsAnArray", [](nlohmann::json& r) { r = nlohmann::json::array(); }, kInfo + " is not an object"),
    };
    return cases;
}

// Takes the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class HostileTree : public TreeClientAgainstStandIn, public ::testing::WithParamInterface<HostileTreeCase> {};

// SetUp has already added the good repository, so arrange only lays the fault over it and must run
// before the fetch. The expected text is built from the same first page URL because the port
// changes between runs.
TEST_P(HostileTree, EndsInTheTypedRefusal) {
    GetParam().arrange(hub, firstTreePage());
    EXPECT_EQ(catalogErrorText([&] { client.fetchTree(kRepository, kTreeClientRevision); }),
              GetParam().expected(firstTreePage()));
}

INSTANTIATE_TEST_SUITE_P(StandIn, HostileTree, ::testing::ValuesIn(hostileTreeCases()),
                         [](const auto& info) { return info.param.name; });

// The tree spells é as one code point (C3 A9), while the record uses e followed by a combining
// accent (65 CC 81). Compared as bytes, this would be one omitted and one added path. The sets
// treat them as equal, and the result keeps the tree's spelling.
TEST_F(TreeClientAgainstStandIn, CanonicallyEquivalentSpellingsAreOnePath) {
    hub.addRepository({kRepository, kTreeClientRevision, {StandInFile::git("caf\xC3\xA9.md", "x")}});
    hub.setFaults(kRepository, editingRecord([](nlohmann::json& r) {
                      // The double braces around each pair make an object with one key; a single
                      // pair of braces would give an array of two strings.
                      r["siblings"] = nlohmann::json::array({{{"rfilename", "cafe\xCC\x81.md"}}});
                  }));
    const RepositoryTree tree = client.fetchTree(kRepository, kTreeClientRevision);
    ASSERT_EQ(tree.files.size(), 1u);
    EXPECT_EQ(tree.files[0].path, "caf\xC3\xA9.md");
}

TEST(TreeClientPages, RefusesATreePastTheLastPageItWillFetch) {
    // Each answer is a valid empty page whose link leads to a new page number, so neither the loop
    // check nor the origin check fires and only the page cap can end the fetch.
    auto transport = std::make_shared<InProcessTransport>([](const HTTPRequest& request) {
        auto items = request.url.queryItems();
        // The first request ends in expand=1 and counts as page 0; later ones end in page=N. The
        // page parameter has to stay last in the link because only the last query item is read.
        const std::size_t page = items.back().name == "page" ? std::stoul(*items.back().value) : 0;
        return testing::jsonResponse("[]", "https://hub.test/api/models/" + kRepository + "/tree/" +
                                               kTreeClientRevision +
                                               "?recursive=1&expand=1&page=" + std::to_string(page + 1));
    });
    HuggingFaceTreeClient client(transport, *URL::parse("https://hub.test"));
    EXPECT_EQ(catalogErrorText([&] { client.fetchTree(kRepository, kTreeClientRevision); }),
              malformedText("the tree API exceeded 1024 pagination pages"));
    // Pages 0 to 1023 were fetched; the link to page 1024 was refused without being requested.
    EXPECT_EQ(transport->requests().size(), 1024u);
}

// Pages of two files each ("p<page>-a", "p<page>-b" with 40-hex git digests), linking on for ever.
std::string treeClientCapOutcome(TreeListingLimits limits) {
    auto transport = std::make_shared<InProcessTransport>([](const HTTPRequest& request) {
        auto items = request.url.queryItems();
        const std::size_t page = items.back().name == "page" ? std::stoul(*items.back().value) : 0;
        nlohmann::json files = nlohmann::json::array();
        for (const char* name : {"a", "b"}) {
            // The page number in the path keeps paths distinct; otherwise the second page would be
            // refused for a duplicate before a cap could be reached.
            files.push_back({{"type", "file"},
                             {"path", "p" + std::to_string(page) + "-" + name},
                             {"oid", std::string(40, 'a')},
                             {"size", 1}});
        }
        return testing::jsonResponse(files.dump(), "https://hub.test/api/models/" + kRepository + "/tree/" +
                                                       kTreeClientRevision +
                                                       "?recursive=1&expand=1&page=" + std::to_string(page + 1));
    });
    // The empty third argument means no token provider, which leaves the limits as the only
    // setting that differs from a default client.
    HuggingFaceTreeClient client(transport, *URL::parse("https://hub.test"), {}, limits);
    return catalogErrorText([&] { client.fetchTree(kRepository, kTreeClientRevision); });
}

TEST(TreeClientPages, RefusesATreePastItsCapsOnKeptFilesAndBytes) {
    // Pins the defaults at 262,144 files and 67,108,864 bytes. The parentheses around the second
    // value keep the macro from splitting it at the comma inside the braces.
    EXPECT_EQ(TreeListingLimits{}, (TreeListingLimits{262'144, 64u << 20}));
    // Pages 0 and 1 bring four files, and page 2 brings the fifth, which is still allowed, and the
    // sixth, which is refused. Each call here keeps the other limit far away so that only the one
    // under test can trip.
    EXPECT_EQ(treeClientCapOutcome({5, 64u << 20}), malformedText("the tree API listed more than 5 files"));
    // Each file keeps 5 path bytes and 40 digest bytes: the third file passes 100.
    EXPECT_EQ(treeClientCapOutcome({1000, 100}),
              malformedText("the tree API listed more than 100 bytes of paths and digests"));
}

// A 200 answer with no body at all is refused, unlike "[]", which is a valid page with no entries.
// Treating the two alike would let a lost body pass for an empty repository.
TEST(TreeClientPages, RefusesAPageWithoutABody) {
    auto transport =
        std::make_shared<InProcessTransport>([](const HTTPRequest&) { return HTTPResponse(200, {}, std::nullopt); });
    HuggingFaceTreeClient client(transport, *URL::parse("https://hub.test"));
    const std::string first =
        "https://hub.test/api/models/" + kRepository + "/tree/" + kTreeClientRevision + "?recursive=1&expand=1";
    EXPECT_EQ(catalogErrorText([&] { client.fetchTree(kRepository, kTreeClientRevision); }),
              malformedText("empty tree page from " + first));
}

TEST(TreeClientPages, PassesAnUnparsableRevisionRecordThroughAsTheParserError) {
    auto transport = std::make_shared<InProcessTransport>([](const HTTPRequest& request) {
        // The single tree page is empty and carries no next link, so the client goes straight on
        // to the record, whose JSON breaks off after the key.
        return testing::jsonResponse(request.url.path().find("/revision/") != std::string::npos ? "{\"sha\":" : "[]");
    });
    HuggingFaceTreeClient client(transport, *URL::parse("https://hub.test"));
    // The parser's own exception type comes through here, whereas an unparsable tree page is
    // turned into the catalog's malformed-answer error.
    EXPECT_THROW(client.fetchTree(kRepository, kTreeClientRevision), StrictReadError);
}

TEST(TreeClientPages, TheDefaultEndpointIsTheHubsHTTPSOrigin) {
    EXPECT_EQ(HuggingFaceEndpoint::defaultBaseURL().text(), "https://huggingface.co");
    // The URL text has no port; the origin fills in 443 from the https scheme, so a link that
    // spells out the port could still be matched with it.
    EXPECT_EQ(URLOrigin::of(HuggingFaceEndpoint::defaultBaseURL()), (URLOrigin{"https", "huggingface.co", 443}));
}

TEST(TreeClientPages, RefusesAnEndpointWithoutAnHTTPOrigin) {
    auto transport =
        std::make_shared<InProcessTransport>([](const HTTPRequest&) { return testing::jsonResponse("[]"); });
    // Construction accepts the URL; the refusal comes when a fetch needs an HTTP origin. The
    // record call makes its own check because it can be used without fetching the tree first.
    HuggingFaceTreeClient client(transport, *URL::parse("ftp://hub.test"));
    EXPECT_EQ(catalogErrorText([&] { client.fetchTree(kRepository, kTreeClientRevision); }),
              malformedText("the tree endpoint is not an absolute HTTP(S) URL: ftp://hub.test/api/models/" +
                            kRepository + "/tree/" + kTreeClientRevision + "?recursive=1&expand=1"));
    EXPECT_EQ(catalogErrorText([&] { client.fetchRepositoryInfo(kRepository, kTreeClientRevision); }),
              malformedText("could not build repository-info URL for " + kRepository));
    EXPECT_TRUE(transport->requests().empty());
}

// One tree page entry and the file it becomes.
struct TreeEntryCase {
    std::string name;
    // The JSON of one entry without the surrounding array, which the test adds.
    std::string entry;
    std::optional<RepoFile> file;  // absent: skipped
};

void PrintTo(const TreeEntryCase& c, std::ostream* out) { *out << c.name; }

// Upper-case digests for input; the expected files hold the lower-cased forms, so the parser has
// to normalise them. This is unlike the record's sha, where a difference in case is refused.
const std::string kBlob = "E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391";
const std::string kSHA = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

std::vector<TreeEntryCase> treeEntryCases() {
    const std::string blob = asciiLowercased(kBlob);
    const std::string sha = asciiLowercased(kSHA);
    // The directory row has a path and oid that would be refused for a file, which shows that
    // folders are skipped before validation. In LfsWinsOverOid the entry's size 134 gives way to
    // the lfs size, 2^64 - 1, which must be kept exactly and would be rounded if read as a double.
    // The last RepoFile value is the payload flag: a/b.bin has it, but a.bin at the root and
    // u/manifest.json don't.
    return {
        {"DirectoryIsSkipped", R"({"type":"directory","path":"../x","oid":"z"})", std::nullopt},
        {"MissingTypeCountsAsFile", R"({"path":"a/b.bin","oid":")" + kBlob + R"(","size":3})",
         RepoFile{"a/b.bin", 3, FileDigest::gitBlobSHA1(blob), true}},
        {"NumericTypeCountsAsFile", R"({"type":1,"path":"a.bin","oid":")" + blob + R"(","size":0})",
         RepoFile{"a.bin", 0, FileDigest::gitBlobSHA1(blob), false}},
        {"NullLfsIsAGitBlob", R"({"type":"file","path":"m.json","oid":")" + blob + R"(","size":2,"lfs":null})",
         RepoFile{"m.json", 2, FileDigest::gitBlobSHA1(blob), false}},
        {"LfsWinsOverOid",
         R"({"type":"file","path":"u/w.bin","oid":")" + blob + R"(","size":134,"lfs":{"oid":")" + kSHA +
             R"(","size":18446744073709551615}})",
         RepoFile{"u/w.bin", 18446744073709551615ULL, FileDigest::sha256(sha), true}},
        {"LfsWithoutSizeTakesTheEntrySize", R"({"path":"u/w.bin","size":9,"lfs":{"oid":")" + sha + R"("}})",
         RepoFile{"u/w.bin", 9, FileDigest::sha256(sha), true}},
        {"ManifestIsMetadata", R"({"path":"u/manifest.json","oid":")" + blob + R"(","size":1})",
         RepoFile{"u/manifest.json", 1, FileDigest::gitBlobSHA1(blob), false}},
        {"BackslashInsideAndDotPrefixedPiece", R"({"path":"u/.hidden\\name","oid":")" + blob + R"(","size":1})",
         RepoFile{"u/.hidden\\name", 1, FileDigest::gitBlobSHA1(blob), true}},
    };
}

class TreeEntries : public ::testing::TestWithParam<TreeEntryCase> {};

TEST_P(TreeEntries, BecomeFilesWithLowerCaseDigests) {
    const auto files = parseTreePage("[" + GetParam().entry + "]");
    // An absent file means the entry is skipped without an error; returning here also keeps the
    // dereference below from touching an empty optional.
    if (!GetParam().file) {
        EXPECT_TRUE(files.empty());
        return;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], *GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Page, TreeEntries, ::testing::ValuesIn(treeEntryCases()),
                         [](const auto& info) { return info.param.name; });

TEST(TreePages, RefuseBodiesThatAreNotArraysOfObjects) {
    // In [{}, "x"] the first element would fail for its missing path, yet the error is about the
    // page, so the shape of all elements is checked before any entry is read. Broken JSON gets the
    // same text.
    for (const std::string body : {"{}", "[1]", "[{}, \"x\"]", "not json", "", "[{\"path\":"}) {
        EXPECT_EQ(catalogErrorText([&] { parseTreePage(body); }), malformedText("tree page is not an array of objects"))
            << body;
    }
    EXPECT_TRUE(parseTreePage("[]").empty());
}

TEST(SiblingsDigest, MatchesTheKnownAnswers) {
    // Fixed values catch a change in how paths are encoded or joined before hashing, which
    // comparing the function with itself can't. The empty set has a digest of its own and is not
    // an error.
    EXPECT_EQ(siblingsDigest(RepositoryPathSet{}), "0eceaf133ecde144acdf937de13242b9fed9ec886d779078e869b7de3d54c992");
    RepositoryPathSet listed;
    listed.insert("unit-0/weights.bin");
    listed.insert("config.json");
    RepositoryPathSet reversed;
    reversed.insert("config.json");
    reversed.insert("unit-0/weights.bin");
    EXPECT_EQ(siblingsDigest(listed), "8c859634aa1efc249aeefd1a6aac863af44fe1abfdf51bd73b5eb18082044287");
    // The same two paths inserted in opposite order give one digest, so it depends on the set
    // alone and not on the order in which the hub lists files.
    EXPECT_EQ(siblingsDigest(reversed), siblingsDigest(listed));
}

}  // namespace
}  // namespace corvane
