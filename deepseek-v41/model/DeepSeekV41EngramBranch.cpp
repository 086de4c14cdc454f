// The Engram branch of an Engram block: decoded rows projected to a key per stream copy and one
// value, each copy gated by the agreement of its normalised state with its key.
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/operators/DeepSeekV41Engram.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

tensor::array DeepSeekV41Model::engramBranch(const tensor::array& stream,
                                             const std::vector<std::vector<std::int64_t>>& rows,
                                             const DeepSeekV41BlockWeights::Engram& weights, std::int64_t block) const {
    DeepSeekV41Engram::Inputs inputs{stream,
                                     rows,
                                     &weights.keyValue,
                                     weights.queryWeight,
                                     weights.keyWeight,
                                     config_.hiddenSize,
                                     config_.hyperConnectionMultiplicity,
                                     config_.rmsNormEpsilon,
                                     std::nullopt,
                                     config_.engramHeadDimension};
    if (!weights.rowProvider)
        throw DeepSeekV41Error::engram("block " + std::to_string(block) + " has Engram weights without a row provider");
    // The key-value projection is rounded to bfloat16 before keys and value are split off.
    tensor::array out = DeepSeekV41Engram::forward(inputs, *weights.rowProvider, tensor::bfloat16, {},
                                                   phaseAccounting_.get(), diagnostics_.validateFiniteness);
    if (trace) trace->recordEngram(block, rows, out);
    return out;
}

}  // namespace corvane
