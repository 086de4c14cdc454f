// A token of the one-token step keeps the pool's workers polling between its loops, and lets them
// park once it ends, however often a token begins.
#include <gtest/gtest.h>

#include "experts/step/OneTokenStep.hpp"
#include "tensor/parallel/ParallelBurst.hpp"

namespace corvane {
namespace {

TEST(OneTokenStep, ATokenIsOneBurstFromItsBeginningToItsEnd) {
    const std::size_t before = tensor::detail::open_parallel_bursts();
    {
        OneTokenStep step;
        step.beginToken();
        EXPECT_EQ(tensor::detail::open_parallel_bursts(), before + 1);
        // A token begun again without an end (a pass that failed) still holds one burst.
        step.beginToken();
        EXPECT_EQ(tensor::detail::open_parallel_bursts(), before + 1);
        (void)step.endToken();
        EXPECT_EQ(tensor::detail::open_parallel_bursts(), before);
        step.beginToken();
    }
    // A step that goes with a token open closes it.
    EXPECT_EQ(tensor::detail::open_parallel_bursts(), before);
}

}  // namespace
}  // namespace corvane
