// The result of one K3 forward call: the last position's float32 logits and greedy id, the final
// residual mix and norm, the routing margins, and (when the model collects them) the diagnostic
// lists of every layer.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

struct TinyK3Capture {
    tensor::array embedding = tensor::array(0.0f);                      // [T, h]
    std::vector<tensor::array> layerOutputs;                            // hidden block after each layer (diagnostic)
    tensor::array outputAttnRes = tensor::array(0.0f);                  // [T, h] float32
    tensor::array finalNorm = tensor::array(0.0f);                      // [T, h]
    std::vector<tensor::array> attnResProbabilities;                    // in the order computed (diagnostic)
    std::vector<tensor::array> routerLogits;                            // per MoE layer (diagnostic)
    std::vector<tensor::array> routerScoresForChoice;                   // per MoE layer (diagnostic)
    std::vector<std::vector<std::vector<std::int64_t>>> routerTopKIds;  // per MoE layer (diagnostic)
    std::vector<tensor::array> routerTopKWeights;                       // per MoE layer (diagnostic)
    // Smallest relative margin of any row of any MoE layer; 0 when there is none or it is not finite.
    double minimumRelativeRoutingMargin = 0;
    std::vector<std::vector<double>> routerRelativeMargins;  // per MoE layer, one per row
    std::vector<float> logits;                               // [V] of the last position
    std::int64_t greedyTokenId = 0;
};

}  // namespace corvane
