/*
 * Checks that text and expertProjectionFromText are inverses over w1, w2 and w3.
 */
#include <gtest/gtest.h>

#include "model-weights/ExpertProjection.hpp"

namespace corvane {
namespace {

TEST(ExpertProjection, TextFormsRoundTripInOrder) {
    const std::array<std::string_view, 3> expected{"w1", "w2", "w3"};
    for (std::size_t i = 0; i < allExpertProjections.size(); ++i) {
        EXPECT_EQ(text(allExpertProjections[i]), expected[i]);
        EXPECT_EQ(expertProjectionFromText(expected[i]), allExpertProjections[i]);
    }
}

TEST(ExpertProjection, OtherTextsNameNoProjection) {
    // Matching is exact: a capital, a trailing space or an empty text gives nullopt.
    for (std::string_view other : {"", "W1", "w4", "w1 ", "gate"}) {
        EXPECT_EQ(expertProjectionFromText(other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace corvane
