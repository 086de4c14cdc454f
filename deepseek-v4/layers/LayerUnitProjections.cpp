#include "deepseek-v4/layers/LayerUnitProjections.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-arithmetic/DeepSeekV4Quantization.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::v4layers {

namespace {

// Streamed weights are released when the product has been evaluated; resident ones stay lazy.
void evaluateIfStreamed(const DeepSeekV4LayerArtifact& unit, bool residentTierOwns, const tensor::array& y) {
    if (!residentTierOwns) deepseekV4::timedEval(unit.phaseAccounting().get(), DeepSeekV4EvalSite::projection, {y});
}

}  // namespace

tensor::array blockFP8Projection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit, const std::string& tensor,
                                 std::int64_t rows, std::int64_t cols, tensor::StreamOrDevice stream,
                                 const UnitCancellationCheck& checkCancellation) {
    checkCancellation();
    std::optional<tensor::array> y;
    {
        // The loaded weights (and the read buffer they adopted) live only inside this scope.
        const DeepSeekV4LayerArtifact::LoadedBlockFP8 loaded = unit.loadBlockFP8(tensor, rows, cols, checkCancellation);
        checkCancellation();
        const BlockFP8Weights& weights = loaded.weights;
        if (weights.scaleBlockRows() != layerScaleBlock || weights.scaleBlockColumns() != layerScaleBlock) {
            throw DeepSeekV4Error::unsupportedArchitecture(
                "block-FP8 linear weights must use a " + std::to_string(layerScaleBlock) + "x" +
                std::to_string(layerScaleBlock) + " scale grid; got " + std::to_string(weights.scaleBlockRows()) + "x" +
                std::to_string(weights.scaleBlockColumns()));
        }
        y.emplace(DeepSeekV4BlockFP8LinearReference::apply(x, weights, layerScaleBlock, layerScaleBlock,
                                                           layerScaleBlock, stream, unit.phaseAccounting().get(),
                                                           unit.diagnostics().validateFiniteness));
        evaluateIfStreamed(unit, loaded.residentTierOwns, *y);
    }
    checkCancellation();
    return std::move(*y);
}

tensor::array plainProjection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit, const std::string& tensor,
                              std::int64_t rows, std::int64_t cols, tensor::Dtype computing,
                              const UnitCancellationCheck& checkCancellation) {
    checkCancellation();
    std::optional<tensor::array> y;
    {
        const DeepSeekV4LayerArtifact::LoadedPlain loaded = unit.loadPlainTensor(
            tensor, DeepSeekV4LayerArtifact::PlainDType::bfloat16, {rows, cols}, checkCancellation);
        // A bfloat16 matrix computed in float32 is read as stored: the kernels widen each value
        // exactly, with no float32 copy of the matrix per call.
        const tensor::array weight =
            computing == tensor::float32 ? loaded.array : tensor::astype(loaded.array, computing);
        y.emplace(tensor::matmul(tensor::astype(x, computing), tensor::transpose(weight)));
        evaluateIfStreamed(unit, loaded.residentTierOwns, *y);
    }
    checkCancellation();
    return std::move(*y);
}

tensor::array groupedOutputProjection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit,
                                      const std::string& groupTensor, const std::string& outputTensor,
                                      std::int64_t groups, std::int64_t groupInputWidth, std::int64_t groupedRank,
                                      std::int64_t hidden, tensor::StreamOrDevice stream,
                                      const UnitCancellationCheck& checkCancellation) {
    const tensor::array grouped = tensor::reshape(
        tensor::astype(x, tensor::float32), {x.shape(0), static_cast<int>(groups), static_cast<int>(groupInputWidth)});
    const tensor::array a = unit.groupedBlockFP8Linear(grouped, groupTensor, groupedRank, groupInputWidth, groups,
                                                       stream, checkCancellation);
    return blockFP8Projection(a, unit, outputTensor, hidden, groupedRank, stream, checkCancellation);
}

UnitProjections::Operation UnitProjections::blockFP8(const std::string& suffix, std::int64_t rows,
                                                     std::int64_t cols) const {
    return [unit = unit, name = prefix + suffix, rows, cols, stream = stream, check = checkCancellation](
               const tensor::array& x) { return blockFP8Projection(x, *unit, name, rows, cols, stream, check); };
}

UnitProjections::Operation UnitProjections::plain(const std::string& suffix, std::int64_t rows, std::int64_t cols,
                                                  tensor::Dtype computing) const {
    return [unit = unit, name = prefix + suffix, rows, cols, computing, check = checkCancellation](
               const tensor::array& x) { return plainProjection(x, *unit, name, rows, cols, computing, check); };
}

UnitProjections::Operation UnitProjections::groupedOutput(std::int64_t groups, std::int64_t groupInputWidth,
                                                          std::int64_t groupedRank, std::int64_t hidden) const {
    return [unit = unit, groupName = prefix + "attn.wo_a.weight", outputName = prefix + "attn.wo_b.weight", groups,
            groupInputWidth, groupedRank, hidden, stream = stream, check = checkCancellation](const tensor::array& x) {
        return groupedOutputProjection(x, *unit, groupName, outputName, groups, groupInputWidth, groupedRank, hidden,
                                       stream, check);
    };
}

void checkExecutableContract(const DeepSeekV4LayerArtifact& unit, const LayerContract& contract) {
    using PlainDType = DeepSeekV4LayerArtifact::PlainDType;
    std::map<std::string, std::vector<std::int64_t>> matrices;
    for (const ContractMatrix& m : contract.matrices) matrices[m.name] = {m.rows, m.columns};
    std::map<std::string, DeepSeekV4LayerArtifact::PlainTensorExpectation> plain;
    for (const ContractPlain& p : contract.plain) {
        const PlainDType dtype = p.dtype == ContractDType::float32 ? PlainDType::float32
                                 : p.dtype == ContractDType::int64 ? PlainDType::int64
                                                                   : PlainDType::bfloat16;
        plain[p.name] = {dtype, p.shape};
    }
    unit.executableContract(matrices, plain);
}

}  // namespace corvane::v4layers
