// The routed half of a V4.1 mixture-of-experts block on the one-token step: the routed experts'
// products as grouped kernel calls over their tiles where the reads landed (RoutedExpertStep over
// the block's DeepSeekV41ExpertTiles), V4.1's activation between them (the routing weight enters
// before w2), w2's products rounded to the input's type and summed over each token's choices in the
// order the library's float32 reductions sum. The same values as the ordinary forward's
// per-expert products summed over the slot axis. Scratch is kept between calls; use from one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "experts/step/RoutedExpertStep.hpp"

namespace corvane {

class DeepSeekV41TiledExperts {
public:
    struct Shape {
        std::int64_t block = 0;
        std::int64_t hidden = 0;  // the experts' input and output width
        std::int64_t width = 0;   // their inner width
        float swiGLULimit = 0;
        bool bfloat16 = true;      // the input's type: bfloat16, else float32
        bool referenceFP8 = true;  // the FP8 round trip before w2
    };

    // ids: T rows of k experts; weights: T·k float32 routing weights (token-major); input: [T, hidden]
    // float32 after the experts' activation round trip. Gives the sums [T, hidden] float32. Throws
    // what the source, the tiles and the kernels throw.
    const std::vector<float>& weightedSum(RoutedExpertStep& step, DeepSeekV41RoutedExpertSource& source,
                                          const Shape& shape, const std::vector<std::vector<std::int64_t>>& ids,
                                          const float* weights, const float* input);

    // The last call's w2 products per choice, [T·k, hidden], each rounded to the input's type.
    const std::vector<float>& perChoice() const { return down_; }

private:
    std::vector<float> gate_, up_, activation_, down_, ones_, weights_, output_, sum_;
};

}  // namespace corvane
