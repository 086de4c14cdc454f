/*
 * Checks that the six read counters add up with overflow detection, survive a JSON round trip, and
 * are refused on decoding when one is missing, fractional or negative.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/json/StrictReader.hpp"
#include "qwen4/runner/Qwen4StatedRunReads.hpp"

namespace corvane {
namespace {

TEST(Qwen4StatedRunReadsTests, TotalIsCheckedAndTheJSONNamesEveryKind) {
    // The values differ so that a decoder mixing up two fields fails the round trip.
    const Qwen4StatedRun::Reads reads{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(reads.total(), 21u);
    const nlohmann::json json = reads;
    EXPECT_EQ(json.size(), 6u);
    EXPECT_EQ(json.get<Qwen4StatedRun::Reads>(), reads);
    // The first counter is the largest 64-bit value, so adding 1 would wrap to 0.
    const Qwen4StatedRun::Reads huge{~0ull, 1, 0, 0, 0, 0};
    EXPECT_FALSE(huge.checkedTotal());
    EXPECT_THROW((void)huge.total(), std::overflow_error);
}

TEST(Qwen4StatedRunReadsTests, DecodingRequiresEveryKindAsAWholeNumber) {
    const nlohmann::json whole = Qwen4StatedRun::Reads{1, 2, 3, 4, 5, 6};
    for (const char* key : {"layerDense", "finalMixer", "head", "embedding", "ngram", "experts"}) {
        SCOPED_TRACE(key);
        // Every bad document starts from a fresh copy, so exactly one key is wrong at a time.
        nlohmann::json missing = whole;
        missing.erase(key);
        EXPECT_THROW((void)missing.get<Qwen4StatedRun::Reads>(), StrictReadError);
        nlohmann::json fractional = whole;
        fractional[key] = 1.5;
        EXPECT_THROW((void)fractional.get<Qwen4StatedRun::Reads>(), StrictReadError);
        nlohmann::json negative = whole;
        negative[key] = -1;
        EXPECT_THROW((void)negative.get<Qwen4StatedRun::Reads>(), StrictReadError);
    }
}

}  // namespace
}  // namespace corvane
