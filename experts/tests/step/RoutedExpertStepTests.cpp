// The routed step's weighted sum keeps the order of the library's reductions: for every count of
// choices (below, at and past the eight running partials) each sum has the bits of the array
// expression sum(outputs x weights, axis 1) that the ordinary forward evaluates.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "experts/step/RoutedExpertStep.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

TEST(RoutedExpertStep, TheFixedOrderSumHasTheBitsOfTheLibrarysReduction) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-3, 3);
    constexpr int width = 37;
    for (const int choices : {1, 2, 7, 8, 9, 15, 16, 17, 20, 25}) {
        SCOPED_TRACE(choices);
        std::vector<float> products(static_cast<std::size_t>(choices * width));
        for (float& v : products) v = value(random) * 1e-3f * static_cast<float>(random() % 1000);
        tensor::array sums = tensor::sum(tensor::array(products.data(), {1, choices, width}), 1);
        sums.eval();
        for (int j = 0; j < width; ++j) {
            const float ours = RoutedExpertStep::fixedOrderSum(products.data() + j, static_cast<std::size_t>(choices),
                                                               static_cast<std::size_t>(width));
            const float theirs = sums.data<float>()[j];
            EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0)
                << "column " << j << ": " << ours << " vs " << theirs;
        }
    }
}

}  // namespace
}  // namespace corvane
