/*
 * Fixes the text, JSON, equality and hash behaviour of region identities and of the descriptors
 * that add an offset and a length to them.
 */
#include "storage/containers/RegionDescriptor.hpp"
#include "storage/containers/RegionIdentity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <unordered_set>

namespace corvane {
namespace {

TEST(RegionIdentityTest, TextFormsJoinTheNumbers) {
    // The largest value shows that the numbers print as unsigned. The length is signed and its
    // plus sign is fixed text, so -1 prints as "+-1".
    constexpr auto maxU64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        RegionDescriptor region;
        const char* identityText;
        const char* regionText;
    } cases[] = {
        {{{7, 3}, 4096, 65536}, "7#3", "region 7#3 at 4096 +65536"},
        {{{0, 0}, 0, 1}, "0#0", "region 0#0 at 0 +1"},
        {{{maxU64, maxU64}, maxU64, -1},
         "18446744073709551615#18446744073709551615",
         "region 18446744073709551615#18446744073709551615 at 18446744073709551615 +-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.region.identity.text(), c.identityText);
        EXPECT_EQ(c.region.text(), c.regionText);
    }
}

TEST(RegionIdentityTest, JsonUsesFieldNamesAndRoundTrips) {
    // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so the round trip fails
    // if the value passes through either.
    const RegionIdentity identity{18446744073709551615ULL, 42};
    const nlohmann::json json = identity;
    EXPECT_EQ(json, nlohmann::json::parse(R"({"sourceID":18446744073709551615,"index":42})"));
    EXPECT_EQ(json.get<RegionIdentity>(), identity);
}

TEST(RegionIdentityTest, EqualityAndHashingCoverEveryField) {
    const RegionDescriptor base{{1, 2}, 3, 4};
    // Each variant changes one field of base: source ID, index, offset, then length.
    const RegionDescriptor variants[] = {
        {{9, 2}, 3, 4},
        {{1, 9}, 3, 4},
        {{1, 2}, 9, 4},
        {{1, 2}, 3, 9},
    };
    std::unordered_set<RegionDescriptor> set{base};
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        set.insert(v);
    }
    // Base plus four variants; equality that skipped a field would merge two entries and give
    // fewer.
    EXPECT_EQ(set.size(), 5u);
    // A separately built equal value must be found, which needs equal hashes as well as equality.
    EXPECT_TRUE(set.contains(RegionDescriptor{{1, 2}, 3, 4}));
    // Swapped numbers are a different identity and must not collide systematically.
    EXPECT_NE(std::hash<RegionIdentity>{}({1, 2}), std::hash<RegionIdentity>{}({2, 1}));
}

}  // namespace
}  // namespace corvane
