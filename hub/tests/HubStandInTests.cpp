#include "hub/testing/HubStandIn.hpp"

#include "hub/http/URLSessionTransport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace corvane {
namespace {

using testing::HubStandIn;
using testing::StandInFile;

const std::string kStandInRevision = "0123456789abcdef0123456789abcdef01234567";

// Needs a response that has a body, and throws if the body is not JSON, which fails the calling
// test.
nlohmann::json bodyJSON(const HTTPResponse& response) {
    return nlohmann::json::parse(response.body->begin(), response.body->end());
}

HTTPRequest standInGet(const URL& url) {
    return HTTPRequest{url, {{"accept", "application/json"}}, std::nullopt, 60.0};
}

class HubStandInShapes : public ::testing::Test {
protected:
    HubStandIn hub{HubStandIn::Options{2, 1}};
    URLSessionTransport transport;

    void SetUp() override {
        hub.addRepository({"selvarek/a-corvane",
                           kStandInRevision,
                           {StandInFile::git("config.json", "{}"), StandInFile::lfs("unit-0/weights.bin", "weights"),
                            StandInFile::git("unit-0/manifest.json", "[]")}});
        hub.addRepository({"selvarek/b-corvane", kStandInRevision, {}});
        // Belongs to another author, so a listing for selvarek has to end after two pages although
        // a third repository exists.
        hub.addRepository({"other/c", kStandInRevision, {}});
    }
};

TEST_F(HubStandInShapes, ListsAnAuthorsModelsPageByPage) {
    auto first = hub.baseURL()
                     .appendingPathPieces({"api", "models"})
                     .withQueryItems({{"author", "selvarek"}, {"expand", "sha"}});
    HTTPResponse page1 = transport.send(standInGet(first));
    ASSERT_EQ(page1.statusCode, 200);
    EXPECT_EQ(bodyJSON(page1), nlohmann::json::parse(R"([{"_id":"selvarek/a-corvane","id":"selvarek/a-corvane",
        "modelId":"selvarek/a-corvane","private":false,"sha":")" +
                                                     kStandInRevision + R"("}])"));
    auto next = page1.nextPageURL();
    ASSERT_TRUE(next);
    // The cursor is added after the items already in the query, so author and expand carry over to
    // the next page.
    EXPECT_EQ(next->queryItems().back(), (URLQueryItem{"cursor", "1"}));
    HTTPResponse page2 = transport.send(standInGet(*next));
    EXPECT_EQ(bodyJSON(page2)[0]["id"], "selvarek/b-corvane");
    EXPECT_FALSE(page2.nextPageURL());
}

TEST_F(HubStandInShapes, ServesTheTreeWithDigestsAndDirectories) {
    auto url = hub.baseURL()
                   .appendingPathPieces({"api", "models", "selvarek", "a-corvane", "tree", kStandInRevision})
                   .withQueryItems({{"recursive", "1"}, {"expand", "1"}});
    nlohmann::json entries = nlohmann::json::array();
    std::optional<URL> page = url;
    // Follows next links until a page has none. The assertion on the status leaves the test at
    // once, so a failing page cannot keep the loop going.
    while (page) {
        HTTPResponse response = transport.send(standInGet(*page));
        ASSERT_EQ(response.statusCode, 200);
        for (auto& entry : bodyJSON(response)) entries.push_back(entry);
        page = response.nextPageURL();
    }
    // Three files give four entries because the directory unit-0, implied by the file paths, gets
    // its own. Entries are ordered by path: the manifest comes before weights.bin although it was
    // added after it.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["path"], "config.json");
    EXPECT_EQ(entries[0]["oid"], HubStandIn::gitBlobSHA1Hex("{}"));
    EXPECT_FALSE(entries[0].contains("lfs"));
    EXPECT_EQ(entries[1]["type"], "directory");
    EXPECT_EQ(entries[1]["path"], "unit-0");
    EXPECT_EQ(entries[3]["path"], "unit-0/weights.bin");
    // An LFS entry carries the SHA-256 of its content, while a plain file is identified by its git
    // blob SHA-1. The size of 7 is the length of the text "weights".
    EXPECT_EQ(entries[3]["lfs"]["oid"], HubStandIn::sha256Hex("weights"));
    EXPECT_EQ(entries[3]["size"], 7);
    // The known git blob digest of an empty file.
    EXPECT_EQ(HubStandIn::gitBlobSHA1Hex(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST_F(HubStandInShapes, ServesTheRevisionRecordAndRecordsRequests) {
    auto url = hub.baseURL()
                   .appendingPathPieces({"api", "models", "selvarek", "a-corvane", "revision", kStandInRevision})
                   .withQueryItems({{"expand", "sha"}, {"expand", "siblings"}});
    HTTPResponse response = transport.send(standInGet(url));
    auto record = bodyJSON(response);
    EXPECT_EQ(record["sha"], kStandInRevision);
    // Siblings are files only, without the directory entry of the tree, and they keep the order in
    // which they were added, so weights.bin is at index 1 here but last in the tree.
    EXPECT_EQ(record["siblings"].size(), 3u);
    EXPECT_EQ(record["siblings"][1]["rfilename"], "unit-0/weights.bin");
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The recorded target is path and query without scheme or host, with both expand items kept.
    EXPECT_EQ(requests[0].target, url.path() + "?" + *url.query());
    EXPECT_EQ(requests[0].header("accept"), "application/json");
}

TEST_F(HubStandInShapes, AnswersMissingThingsWith404) {
    EXPECT_EQ(transport.send(standInGet(hub.resolveURL("selvarek/a-corvane", "nope.bin"))).statusCode, 404);
    EXPECT_EQ(transport.send(standInGet(hub.resolveURL("selvarek/none", "config.json"))).statusCode, 404);
    // A well-formed commit that the repository does not have is answered like a missing file or
    // repository.
    auto otherRevision =
        hub.baseURL().appendingPathPieces({"api", "models", "selvarek", "a-corvane", "tree", std::string(40, 'f')});
    EXPECT_EQ(transport.send(standInGet(otherRevision)).statusCode, 404);
    // The counterpart to the refusals: an existing file in the same repository is served with its
    // commit. It was added as a git file, so no linked size is sent.
    HTTPResponse whole = transport.send(standInGet(hub.resolveURL("selvarek/a-corvane", "config.json")));
    EXPECT_EQ(whole.statusCode, 200);
    EXPECT_EQ(whole.repoCommit(), kStandInRevision);
    EXPECT_EQ(whole.linkedSize(), std::nullopt);
}

}  // namespace
}  // namespace corvane
