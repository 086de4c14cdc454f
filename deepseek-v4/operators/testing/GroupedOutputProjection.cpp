/*
 * Projects attention through two matrices, the first applied group by group so that a group's
 * heads meet only that group's rows. The geometry is checked in full before anything is computed,
 * each check relying on the ones before it, and the products are then built in float32.
 */
#include "deepseek-v4/operators/testing/GroupedOutputProjection.hpp"

#include <string>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4GroupedOutput {

tensor::array project(const tensor::array& attention, const tensor::array& first, const tensor::array& second,
                      std::int64_t groups) {
    using namespace tensor;
    const auto refuseGroupedOutput = [](std::string message) {
        throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)});
    };
    // The rank is tested before any extent is read, and groups before it divides, so a zero group
    // count is refused rather than dividing by zero.
    if (attention.ndim() != 3 || attention.shape(0) < 1 || attention.shape(1) < 1 || attention.shape(2) < 1 ||
        groups <= 0 || attention.shape(1) % groups != 0)
        refuseGroupedOutput(
            "grouped output requires nonempty [sequence, heads, dimension] attention with heads divisible by groups");
    const std::int64_t S = attention.shape(0);
    const std::int64_t H = attention.shape(1);
    const std::int64_t D = attention.shape(2);
    // The columns one group spans: 4 heads of dimension 8 in 2 groups give 2 · 8 = 16. An
    // overflowing product is empty, hence the test of w before it is read.
    const auto w = checkedMultiply<std::int64_t>(H / groups, D);
    if (!w || first.ndim() != 2 || first.shape(0) < 1 || first.shape(0) % groups != 0 || first.shape(1) != *w)
        refuseGroupedOutput("first output projection has invalid group geometry");
    const std::int64_t R = first.shape(0) / groups;
    const auto gr = checkedMultiply<std::int64_t>(groups, R);
    if (!gr || second.ndim() != 2 || second.shape(0) < 1 || second.shape(1) != *gr)
        refuseGroupedOutput("second output projection has invalid rank geometry");
    const int32_t G = static_cast<int32_t>(groups);
    // Merging adjacent heads needs row-major order: with 4 heads in 2 groups, group 0 takes heads
    // 0 and 1, group 1 heads 2 and 3.
    const array a = reshape(astype(attention, float32), {static_cast<int32_t>(S), G, static_cast<int32_t>(*w)});
    const array b = reshape(astype(first, float32), {G, static_cast<int32_t>(R), static_cast<int32_t>(*w)});
    // g stays in the output and is not summed, so groups do not mix here; they meet in the second
    // matrix.
    const array y = reshape(einsum("tgd,grd->tgr", {a, b}), {static_cast<int32_t>(S), static_cast<int32_t>(*gr)});
    return matmul(y, transpose(astype(second, float32)));
}

}  // namespace corvane::DeepSeekV4GroupedOutput
