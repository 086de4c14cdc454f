// The expert-major runs of a block's routing: keyed groups kept together, cut at the width, and a
// cap on a run's pairs that closes a run before a group would pass it, never splitting a group.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "experts/step/ExpertMajorRuns.hpp"

namespace corvane {
namespace {

using Key = std::pair<std::int64_t, std::int64_t>;

TEST(ExpertMajorRuns, TheCapCountsEveryChoiceAndClosesRunsBeforeWholeGroups) {
    // Experts 10 and 11 share a tile, as do 20 and 21; 10 is chosen three times.
    const std::map<std::int64_t, Key> tiles{{10, {0, 0}}, {11, {0, 1}}, {20, {1, 0}}, {21, {1, 1}}, {30, {2, 0}}};
    const std::vector<std::int64_t> choices{10, 20, 10, 11, 21, 10, 30};
    const struct {
        const char* name;
        bool keyed;
        std::int64_t width;
        std::optional<std::size_t> maxPairs;
        ExpertRuns runs;
    } cases[] = {
        {"ascending, no cap", false, 2, std::nullopt, {{10, 11}, {20, 21}, {30}}},
        {"ascending, a cap of three pairs", false, 4, 3, {{10}, {11, 20, 21}, {30}}},
        {"a cap below one expert's pairs still runs it", false, 4, 2, {{10}, {11, 20}, {21, 30}}},
        {"tile groups, no cap", true, 3, std::nullopt, {{10, 11}, {20, 21, 30}}},
        {"tile groups, a cap of five pairs", true, 5, 5, {{10, 11}, {20, 21, 30}}},
        {"tile groups, a cap below a group still runs it whole", true, 5, 2, {{10, 11}, {20, 21}, {30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpertMajorRunRules rules{c.width, {}, c.maxPairs};
        if (c.keyed) rules.keyOf = [&tiles](std::int64_t expert) { return tiles.at(expert); };
        EXPECT_EQ(expertMajorRuns(choices, rules), c.runs);
    }
}

TEST(ExpertMajorRuns, AWidthBelowOneIsRefusedBeforeAnyKey) {
    for (const std::int64_t width : {0, -3}) {
        bool asked = false;
        ExpertMajorRunRules rules;
        rules.width = width;
        rules.keyOf = [&asked](std::int64_t) {
            asked = true;
            return Key{0, 0};
        };
        try {
            (void)expertMajorRuns({1, 2}, rules);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "an expert-major run needs a width of at least one, got " + std::to_string(width));
        }
        EXPECT_FALSE(asked);
    }
}

}  // namespace
}  // namespace corvane
