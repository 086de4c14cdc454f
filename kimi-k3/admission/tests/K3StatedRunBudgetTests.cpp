// What a K3 prefill keeps of its routed products' task blocks, as the turn's price counts it: nothing
// for one id, a share that grows with the prompt up to a ceiling a thread, for every thread of the
// pool, saturating rather than wrapping; and the prefill's bytes carry it, so the dial's price, the
// admission and the run's keeping come from one figure.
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

TEST(K3StatedRunBudget, ThePrefillsBytesCarryItsKeptTaskBlocks) {
    TinyK3Config config;
    config.numAttentionHeads = 2;
    for (const std::int64_t prompt : {1, 7, 1024}) {
        const auto tokens = static_cast<std::uint64_t>(prompt);
        const std::uint64_t measured = tokens * Stated::prefillBytesPerPromptToken +
                                       tokens * tokens * 2 * Stated::prefillBytesPerHeadPromptPositionPair;
        EXPECT_EQ(Stated::prefillBytes(config, prompt), measured + Stated::prefillTaskBlockBytes(prompt)) << prompt;
    }
}

}  // namespace
}  // namespace corvane
