// What a K3 prefill keeps of its routed products' task blocks and prepared rows, as the turn's price
// counts it: nothing for one id; task blocks a share that grows with the prompt up to a ceiling a
// thread, for every thread of the pool; prepared rows those of the widest routed product; saturating
// rather than wrapping; and the prefill's bytes carry both, so the dial's price, the admission and
// the run's keeping come from one figure.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {
namespace {

namespace Stated = K3StatedRunBudget;

TEST(K3StatedRunBudget, ThePrefillsKeptTaskBlocksGrowWithThePromptUpToAThreadsCeiling) {
    constexpr std::uint64_t perId = Stated::prefillTaskBlockBytesPerPromptToken;
    constexpr std::uint64_t ceiling = Stated::prefillTaskBlockBytesPerThread;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::int64_t promptTokens;
        std::uint64_t threads;
        std::uint64_t bytes;
    } cases[] = {
        {"a decode keeps none", 1, 16, 0},
        {"no prompt keeps none", 0, 16, 0},
        {"two ids on one thread", 2, 1, 2 * perId},
        {"a short prompt on every thread", 10, 15, 10 * perId * 15},
        {"just under the ceiling", 95, 4, 95 * perId * 4},
        {"at the ceiling", 96, 4, ceiling * 4},
        {"a long prompt stays at the ceiling", 1'000'000, 4, ceiling * 4},
        {"no thread counts as one", 1024, 0, ceiling},
        {"threads past any count saturate", 1024, most, most},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Stated::prefillTaskBlockBytes(c.promptTokens, c.threads), c.bytes) << c.name;
    }
    EXPECT_EQ(Stated::prefillTaskBlockBytes(1024), ceiling * tensor::parallel_thread_count()) << "the pool's threads";
}

// The prepared rows kept are those of the widest product of a routed step: w2's P x k rows of the
// inner width, or w1's P rows of the routed input width (the hidden width without a latent), each
// row's width in whole 16-float lines plus the spacing and a group sum per 16 values, plus one line.
TEST(K3StatedRunBudget, ThePrefillsKeptPreparedRowsAreItsWidestRoutedProducts) {
    constexpr std::uint64_t spacing = Stated::preparedRowSpacingFloats;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::int64_t promptTokens, hidden, latent, inner, perToken;
        std::uint64_t bytes;
    } cases[] = {
        {"a decode keeps none", 1, 128, 1024, 512, 20, 0},
        {"no prompt keeps none", 0, 128, 1024, 512, 20, 0},
        {"the bench's shape: w2's rows", 1024, 128, 1024, 512, 20, (1024 * 20 * (512 + spacing + 32) + 16) * 4},
        {"one choice and a wide latent: w1's rows", 8, 64, 1024, 512, 1, (8 * (1024 + spacing + 64) + 16) * 4},
        {"no latent reads the hidden rows", 8, 256, 0, 16, 1, (8 * (256 + spacing + 16) + 16) * 4},
        {"widths off a line round up", 2, 8, 0, 17, 1, (2 * (32 + spacing + 2) + 16) * 4},
        {"no choices count as one", 3, 8, 0, 16, 0, (3 * (16 + spacing + 1) + 16) * 4},
        {"a prompt past any count saturates", std::numeric_limits<std::int64_t>::max(), 128, 1024, 512, 20, most},
    };
    for (const auto& c : cases) {
        TinyK3Config config;
        config.hiddenSize = c.hidden;
        config.routedExpertHiddenSize = c.latent;
        config.moeIntermediateSize = c.inner;
        config.numExpertsPerToken = c.perToken;
        EXPECT_EQ(Stated::prefillPreparedRowBytes(config, c.promptTokens), c.bytes) << c.name;
    }
}

TEST(K3StatedRunBudget, ThePrefillsBytesCarryItsKeptTaskBlocksAndPreparedRows) {
    TinyK3Config config;
    config.numAttentionHeads = 2;
    config.hiddenSize = 128;
    config.routedExpertHiddenSize = 1024;
    config.moeIntermediateSize = 512;
    config.numExpertsPerToken = 20;
    for (const std::int64_t prompt : {1, 7, 1024}) {
        const auto tokens = static_cast<std::uint64_t>(prompt);
        const std::uint64_t measured = tokens * Stated::prefillBytesPerPromptToken +
                                       tokens * tokens * 2 * Stated::prefillBytesPerHeadPromptPositionPair;
        EXPECT_EQ(Stated::prefillBytes(config, prompt),
                  measured + Stated::prefillTaskBlockBytes(prompt) + Stated::prefillPreparedRowBytes(config, prompt))
            << prompt;
    }
}

// The stated cache and logit bytes: the cache limit plus a chunk of float32 rows over the hidden
// width, the rows never more than the vocabulary has, negatives as nothing, saturating.
TEST(K3StatedRunBudget, TheCacheAndLogitChunkAreTheLimitAndAChunkOfRowsNoLongerThanTheVocabulary) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* name;
        std::int64_t vocabSize;
        std::int64_t hiddenSize;
        std::int64_t cacheLimitBytes;
        std::int64_t logitChunkRows;
        std::uint64_t bytes;
    } cases[] = {
        {"a chunk below the vocabulary", 1000, 64, 4096, 100, 4096 + 100 * 64 * 4},
        {"a chunk past the vocabulary takes the vocabulary's rows", 50, 64, 4096, 100, 4096 + 50 * 64 * 4},
        {"a negative cache limit counts as none", 1000, 8, -1, 10, 10 * 8 * 4},
        {"negative rows count as none", 1000, 8, 16, -5, 16},
        {"a product past 64 bits saturates", most, most, 0, most, std::numeric_limits<std::uint64_t>::max()},
        {"the largest limit beside a small chunk", most, 1, most, 1, static_cast<std::uint64_t>(most) + 4},
        {"a sum past 64 bits saturates", std::int64_t{1} << 31, (std::int64_t{1} << 30) + 1, most,
         std::int64_t{1} << 31, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        TinyK3Config config;
        config.vocabSize = c.vocabSize;
        config.hiddenSize = c.hiddenSize;
        EXPECT_EQ(Stated::cacheAndLogitBytes(config, c.cacheLimitBytes, c.logitChunkRows), c.bytes) << c.name;
    }
}

// The one-token step's arena: eight float32 arrays of the KDA state beside 32 rows of the widest
// row. Widths a configuration states past 64 bits saturate the bound rather than wrap it to a small
// figure that a budget would then admit.
TEST(K3StatedRunBudget, TheStepArenaIsTheKDAStateAndTheWidestRowsSaturatingPast64Bits) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::int64_t kdaHeads, kdaHeadDim, mlaHeads, nope, rope, value, kvLora;
        std::uint64_t bytes;
    } cases[] = {
        {"the KDA state and its row", 4, 8, 1, 8, 4, 8, 16, 4 * 8 * 8 * 32 + 4 * 8 * 32 * 4},
        {"MLA's heads make the widest row", 1, 4, 8, 16, 8, 16, 16, 4 * 4 * 32 + 8 * 40 * 32 * 4},
        {"the latent and shared key make the widest row", 1, 2, 1, 1, 1, 1, 300, 2 * 2 * 32 + 301 * 32 * 4},
        {"a KDA width past 64 bits", std::int64_t{1} << 32, std::int64_t{1} << 32, 1, 1, 1, 1, 1, saturated},
        {"MLA widths whose sum passes 64 bits", 1, 1, 2, most, most, most, 1, saturated},
        {"a latent whose sum passes 64 bits", 1, 1, 1, 1, 1, 1, most, saturated},
    };
    for (const auto& c : cases) {
        TinyK3Config config;
        config.hiddenSize = 1;
        config.routedExpertHiddenSize = 1;
        config.moeIntermediateSize = 1;
        config.intermediateSize = 1;
        config.numExperts = 1;
        config.qLoraRank = 1;
        config.kdaNumHeads = c.kdaHeads;
        config.kdaHeadDim = c.kdaHeadDim;
        config.numAttentionHeads = c.mlaHeads;
        config.qkNopeHeadDim = c.nope;
        config.qkRopeHeadDim = c.rope;
        config.vHeadDim = c.value;
        config.kvLoraRank = c.kvLora;
        EXPECT_EQ(Stated::stepArenaBytes(config), c.bytes) << c.name;
    }
}

}  // namespace
}  // namespace corvane
