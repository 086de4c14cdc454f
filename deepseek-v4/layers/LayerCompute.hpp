// What a V4 layer call computes on besides its tensors, as the session hands it down: the run's
// one-token step (null: the ordinary graph) and the model's compiled hyper-connection splits
// (null: the splits run uncompiled).
#pragma once

#include "deepseek-arithmetic/CompiledSinkhornCache.hpp"
#include "experts/step/OneTokenStep.hpp"

namespace corvane {

struct DeepSeekV4LayerCompute {
    OneTokenStep* step = nullptr;
    CompiledSinkhornCache* splits = nullptr;
};

}  // namespace corvane
