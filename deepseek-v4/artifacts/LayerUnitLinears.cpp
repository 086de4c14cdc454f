// The block-FP8 linears over an admitted layer unit: each streams its matrix from the unit (or takes
// it from the pinned tier) and runs the operators' block-FP8 product on it.
#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"

namespace corvane {

namespace {

constexpr std::int64_t fp8Block = 128;

}  // namespace

tensor::array DeepSeekV4LayerArtifact::groupedBlockFP8Linear(const tensor::array& x, const std::string& tensor,
                                                             std::int64_t rows, std::int64_t cols, std::int64_t groups,
                                                             tensor::StreamOrDevice stream,
                                                             const CheckCancellation& checkCancellation) const {
    checkCancellation();
    std::optional<tensor::array> y;
    {
        const LoadedBlockFP8 loaded = loadBlockFP8(tensor, rows, cols, checkCancellation);
        checkCancellation();
        y.emplace(DeepSeekV4BlockFP8LinearReference::applyGrouped(
            x, loaded.weights, groups, fp8Block, fp8Block, fp8Block, stream, checkCancellation, phaseAccounting_.get(),
            diagnostics_.validateFiniteness));
        if (!loaded.residentTierOwns) {
            deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::projection, {*y});
        }
    }
    checkCancellation();
    return std::move(*y);
}

}  // namespace corvane
