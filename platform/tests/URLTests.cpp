#include "platform/net/URL.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(URL, ParsesEveryComponent) {
    auto url = URL::parse("HTTPS://user:secret@Hub.Example:8443/api/models/a%2Fb?x=1&y#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "secret");
    EXPECT_EQ(url->host(), "Hub.Example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/api/models/a%2Fb");
    EXPECT_EQ(url->query(), "x=1&y");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->text(), "https://user:secret@Hub.Example:8443/api/models/a%2Fb?x=1&y#frag");
    EXPECT_EQ(url->textWithoutUserInfo(), "https://Hub.Example:8443/api/models/a%2Fb?x=1&y#frag");
    auto items = url->queryItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (URLQueryItem{"x", "1"}));
    EXPECT_EQ(items[1], (URLQueryItem{"y", std::nullopt}));
}

TEST(URL, RefusesTextThatIsNotAURL) {
    const char* cases[] = {"",
                           "http://host/a b",
                           "http://host/%zz",
                           "http://host/%4",
                           "http://host:99999/",
                           "http://host:12a/",
                           "1http://host/",
                           "http://ho[st/",
                           "http://host/\n",
                           "http://h\xc3\xa9/"};
    for (const char* text : cases) EXPECT_FALSE(URL::parse(text)) << "'" << text << "'";
}

// RFC 3986 section 5.4's examples against the base "http://a/b/c/d;p?q".
TEST(URL, ResolvesReferencesAsRFC3986Does) {
    auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/../h", "http://a/b/c/h"},
        {"https://other:444/x/../y", "https://other:444/y"},
    };
    for (const auto& [reference, expected] : cases) {
        auto resolved = base->resolving(reference);
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->text(), expected) << "'" << reference << "'";
    }
}

TEST(URL, AppendsEncodedPiecesAndReplacesTheQuery) {
    auto base = URL::parse("https://hub.example?old=1");
    ASSERT_TRUE(base);
    auto url = base->appendingPathPieces({"api", "a b/c", "\xc3\xa9"})
                   .withQueryItems({{"expand", "sha"}, {"expand", "siblings"}, {"q", "a&b=c"}});
    EXPECT_EQ(url.text(), "https://hub.example/api/a%20b%2Fc/%C3%A9?expand=sha&expand=siblings&q=a%26b%3Dc");
    EXPECT_EQ(url.queryItems()[2], (URLQueryItem{"q", "a&b=c"}));
    EXPECT_EQ(url.withQueryItems({}).text(), "https://hub.example/api/a%20b%2Fc/%C3%A9");
}

TEST(URLOrigin, DefaultsPortsAndComparesSchemeHostAndPort) {
    auto origin = [](const char* text) { return URLOrigin::of(*URL::parse(text)); };
    EXPECT_EQ(origin("https://Hub.Example/a"), (URLOrigin{"https", "hub.example", 443}));
    EXPECT_EQ(origin("https://hub.example:443/b"), origin("https://HUB.example/c"));
    EXPECT_EQ(origin("http://hub.example/"), (URLOrigin{"http", "hub.example", 80}));
    EXPECT_NE(origin("https://hub.example/"), origin("http://hub.example/"));
    EXPECT_NE(origin("http://hub.example/"), origin("http://hub.example:8080/"));
    EXPECT_FALSE(origin("ftp://hub.example/"));
    EXPECT_FALSE(origin("http:///path"));
    EXPECT_FALSE(origin("/relative"));
}

}  // namespace
}  // namespace corvane
