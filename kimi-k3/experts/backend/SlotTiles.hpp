// The product of one expert's tile over the rows that chose it, computed over the tile where its
// read landed.
#pragma once

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// rows [n, inFeatures] times the one-expert weight: [n, tile rows], each row's product computed as
// it would be alone.
tensor::array oneExpertProduct(const tensor::array& rows, const MXFP4Weights& weights);

}  // namespace corvane
