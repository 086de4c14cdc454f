#include <gtest/gtest.h>

#include <cstdint>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/chat/Qwen4TurnModel.hpp"

namespace corvane {
namespace {

using Reads = Qwen4StatedRun::Reads;

TEST(Qwen4TurnModelTest, ReadsBetweenTwoTotalsAreFieldByFieldAndNeverNegative) {
    const Reads earlier{10, 20, 30, 40, 50, 60};
    EXPECT_EQ(readsBetween(earlier, Reads{11, 22, 33, 44, 55, 66}), (Reads{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(readsBetween(earlier, earlier), Reads{});
    // Each kind going backwards on its own is refused, however much the others grew.
    for (std::uint64_t Reads::*field :
         {&Reads::layerDense, &Reads::finalMixer, &Reads::head, &Reads::embedding, &Reads::ngram, &Reads::experts}) {
        Reads later{100, 100, 100, 100, 100, 100};
        later.*field = earlier.*field - 1;
        EXPECT_THROW((void)readsBetween(earlier, later), Qwen4Error);
    }
}

}  // namespace
}  // namespace corvane
