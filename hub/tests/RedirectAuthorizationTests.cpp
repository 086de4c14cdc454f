#include "hub/http/RedirectAuthorizationPolicy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

HTTPRequest withAuthorization(const char* url, HTTPHeaders headers) {
    return HTTPRequest{*URL::parse(url), std::move(headers), std::nullopt, 60.0};
}

TEST(RedirectAuthorizationPolicy, FromTheRequestsAuthorizationHeader) {
    auto policy =
        RedirectAuthorizationPolicy::of(withAuthorization("https://Hub.Example/x", {{"AUTHORIZATION", " Bearer a "}}));
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->value, " Bearer a ");
    EXPECT_EQ(policy->origin, (HTTPRedirectOrigin{"https", "hub.example", 443}));
    EXPECT_FALSE(
        RedirectAuthorizationPolicy::of(withAuthorization("https://hub.example/", {{"authorization", " \t"}})));
    EXPECT_FALSE(RedirectAuthorizationPolicy::of(withAuthorization("https://hub.example/", {{"accept", "x"}})));
}

struct ChainCase {
    std::string name;
    std::string start;
    std::vector<std::string> hops;
    std::vector<bool> carries;  // whether each hop gets the authorization
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class RedirectChain : public ::testing::TestWithParam<ChainCase> {};
TEST_P(RedirectChain, CarriesAuthorizationOnlyWhileAtTheOrigin) {
    const auto& c = GetParam();
    RedirectAuthorization authorization(withAuthorization(c.start.c_str(), {{"Authorization", "Bearer t"}}));
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
        auto url = URL::parse(c.hops[i]);
        authorization.redirect(url);
        EXPECT_EQ(authorization.valueFor(*url).has_value(), c.carries[i]) << c.hops[i];
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectChain,
    ::testing::Values(ChainCase{"samePathElsewhere", "https://hub.example/a", {"https://hub.example/b"}, {true}},
                      ChainCase{"explicitDefaultPort", "https://hub.example/a", {"https://HUB.example:443/b"}, {true}},
                      ChainCase{"httpsToHttpSameHost", "https://hub.example/a", {"http://hub.example/a"}, {false}},
                      ChainCase{"otherPort", "http://hub.example/a", {"http://hub.example:8080/a"}, {false}},
                      ChainCase{"otherHostThenBack",
                                "https://hub.example/a",
                                {"https://cdn.example/b", "https://hub.example/c"},
                                {false, false}},
                      ChainCase{"downgradeThenBack",
                                "https://hub.example/a",
                                {"http://hub.example/a", "https://hub.example/a"},
                                {false, false}}),
    [](const auto& info) { return info.param.name; });

TEST(RedirectAuthorization, WithoutAnOriginNoHopCarriesIt) {
    HTTPRequest request{*URL::parse("https:///nohost"), {{"Authorization", "Bearer t"}}, std::nullopt, 60.0};
    RedirectAuthorization authorization(request);
    EXPECT_FALSE(authorization.valueFor(*URL::parse("https:///nohost")));
}

TEST(RedirectAuthorization, WithoutAPolicyTheRequestHeadersStay) {
    RedirectAuthorization authorization(withAuthorization("https://hub.example/", {}));
    authorization.redirect(URL::parse("https://elsewhere.example/"));
    EXPECT_TRUE(authorization.keepsRequestHeaders());
}

}  // namespace
}  // namespace corvane
