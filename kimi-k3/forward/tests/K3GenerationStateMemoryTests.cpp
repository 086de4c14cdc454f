/*
 * Pins down how the memory estimate for generation state is computed and when it is refused. The
 * parameterized test alters a small valid configuration, calls init and compares the whole error
 * text, so each case also fixes which rule reports the problem. The remaining tests check the byte
 * counts by hand and then totalBytes, which adds a cost per cached position to a fixed part and
 * has refusals of its own.
 */
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kimi-k3/forward/K3GenerationStateMemory.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {
namespace {

// Being a std::string, it makes the comparisons with what() compare text and not pointers.
const std::string prefix = "config.json cannot be used as a tiny-K3 configuration: ";

struct RefusalCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*apply)(TinyK3Config&);
    const char* message;
    friend std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }
};

class StateMemoryRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StateMemoryRefusals, RefusesWithTheRuleItBreaks) {
    // Every case starts from a fresh configuration, so no change carries over to the next one.
    TinyK3Config config = testing::smallK3Config();
    GetParam().apply(config);
    try {
        K3GenerationStateMemory::init(config);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(error.what(), prefix + GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StateMemoryRefusals,
    ::testing::Values(
        RefusalCase{"noLayers", [](TinyK3Config& c) { c.numHiddenLayers = 0; }, "the K3 layer count is not positive"},
        RefusalCase{"layerInBothLists",
                    [](TinyK3Config& c) {
                        // An overlap, a gap and an index outside the model share one message,
                        // since each breaks the rule that every layer belongs to exactly one list.
                        c.fullAttentionLayers = {3, 4};
                    },
                    "the KDA and full-attention layer lists do not partition the model"},
        RefusalCase{"layerInNeitherList",
                    [](TinyK3Config& c) {
                        c.kdaLayers = {1, 2};
                    },
                    "the KDA and full-attention layer lists do not partition the model"},
        RefusalCase{"layerBeyondTheModel", [](TinyK3Config& c) { c.fullAttentionLayers = {5}; },
                    "the KDA and full-attention layer lists do not partition the model"},
        RefusalCase{"noKDAHeads", [](TinyK3Config& c) { c.kdaNumHeads = 0; }, "KDA head count is not positive"},
        RefusalCase{"noKDAHeadDim", [](TinyK3Config& c) { c.kdaHeadDim = -1; }, "KDA head dimension is not positive"},
        RefusalCase{"noConvolution", [](TinyK3Config& c) { c.kdaShortConvKernelSize = 0; },
                    "KDA convolution width is not positive"},
        RefusalCase{"noLatent", [](TinyK3Config& c) { c.kvLoraRank = 0; }, "MLA latent width is not positive"},
        RefusalCase{"noSharedKey", [](TinyK3Config& c) { c.qkRopeHeadDim = 0; },
                    "MLA shared k_rot width is not positive"},
        RefusalCase{"recurrentOverflow",
                    [](TinyK3Config& c) {
                        // The head dimension enters squared, so the state needs at least 2^40 ×
                        // 2^40 = 2^80 bytes, although heads times dimension, 2^60, would still
                        // fit.
                        c.kdaNumHeads = std::int64_t{1} << 40;
                        c.kdaHeadDim = std::int64_t{1} << 20;
                    },
                    "KDA recurrent state exceeds UInt64.max"},
        RefusalCase{"convolutionOverflow", [](TinyK3Config& c) { c.kdaShortConvKernelSize = std::int64_t{1} << 60; },
                    "KDA convolution state exceeds UInt64.max"},
        RefusalCase{"largestLatentAndSharedKey",
                    [](TinyK3Config& c) {
                        // The sum of the two widths is 2^64 - 2, which still fits in 64 unsigned
                        // bits; only the 4 bytes per value push it over. In the next case 2^62
                        // values at 4 bytes already reach 2^64.
                        c.kvLoraRank = std::numeric_limits<std::int64_t>::max();
                        c.qkRopeHeadDim = std::numeric_limits<std::int64_t>::max();
                    },
                    "MLA latent cache per position exceeds UInt64.max"},
        RefusalCase{"latentCacheOverflow", [](TinyK3Config& c) { c.kvLoraRank = std::int64_t{1} << 62; },
                    "MLA latent cache per position exceeds UInt64.max"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateMemorySizes, CountsTheKDAStateOnceAndTheLatentCachePerPosition) {
    TinyK3Config config = testing::smallK3Config();  // 3 KDA layers, 1 MLA layer
    config.maximumPositionCount = 4096;
    const auto memory = K3GenerationStateMemory::init(config);
    // 3·2·16·16·4 recurrent + 3·3·2·16·4·4 convolution.
    EXPECT_EQ(memory.kdaBytes, 6144u + 4608u);
    // One MLA layer stores 16 + 8 float32 values per position, which is 96 bytes.
    EXPECT_EQ(memory.mlaBytesPerCachedPosition, 1u * (16 + 8) * 4);
    EXPECT_EQ(memory.maximumPositionCount, 4096);
    EXPECT_EQ(memory.totalBytes(0), memory.kdaBytes);
    // Only the latent part grows with the position count: 10,752 fixed bytes plus 9,600 for 100
    // positions make 20,352.
    EXPECT_EQ(memory.totalBytes(100), memory.kdaBytes + 100 * 96);
}

TEST(StateMemorySizes, ANegativeOrOverflowingPositionCountIsRefused) {
    const auto memory = K3GenerationStateMemory::init(testing::smallK3Config());
    try {
        // The negative count has its own message, so the sign must be tested before the value is
        // treated as unsigned, where -1 would look like an overflow.
        memory.totalBytes(-1);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(error.what(), prefix + "cached position count is negative");
    }
    try {
        // (2^63 - 1) positions at 96 bytes each go far beyond 2^64, so the multiplication itself
        // has to be checked and must not wrap.
        memory.totalBytes(std::numeric_limits<std::int64_t>::max());
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(error.what(), prefix + "K3 generation state exceeds UInt64.max");
    }
}

}  // namespace
}  // namespace corvane
