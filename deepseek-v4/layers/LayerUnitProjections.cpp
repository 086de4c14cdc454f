/*
 * Runs a layer's matrix products straight from its artifact unit: each call loads the matrix,
 * multiplies and lets the loaded weights go. ContractReads looks a tensor up in the layer contract
 * and passes its sizes to UnitProjections, which packs them into a callable that ends in one of
 * the projection functions. Those choose between two paths: a recorded stage on the one-token step
 * for a single row, or the ordinary product, which is evaluated at once when the weights are
 * streamed. Cancellation is checked around the loads and products, so a cancelled call stops
 * between them.
 */
#include "deepseek-v4/layers/LayerUnitProjections.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::v4layers {

namespace {

// Streamed weights are released when the product has been evaluated; resident ones stay lazy.
void evaluateIfStreamed(const DeepSeekV4LayerArtifact& unit, bool residentTierOwns, const tensor::array& y) {
    // Has to be called while the loaded weights are still in scope, since the evaluation is what
    // lets a streamed buffer go afterwards.
    if (!residentTierOwns) deepseekV4::timedEval(unit.phaseAccounting().get(), DeepSeekV4EvalSite::projection, {y});
}

// Whether x's product runs as a recorded stage: one row on the run's step, no finiteness sweeps
// (they evaluate on the host), an input the ordinary product accepts.
bool staged(const OneTokenStep* step, const DeepSeekV4LayerArtifact& unit, const tensor::array& x,
            std::int64_t inFeatures) {
    // The rank test guards the shape reads after it. An input that fails here is not an error: the
    // caller takes the ordinary path, which handles several rows and does its own refusing.
    return step != nullptr && !unit.diagnostics().validateFiniteness && x.ndim() >= 2 && x.shape(0) == 1 &&
           x.shape(-1) == inFeatures && tensor::is_floating_point(x.dtype());
}

// x [1, groups·inputWidth] as float32 [1, groups, inputWidth], rounded through FP8, each group
// times its rows of the grouped matrix, concatenated: the operations of
// DeepSeekV4BlockFP8LinearReference::applyGrouped over the matrix's arrays.
tensor::array roundedGroupedFP8Product(const tensor::array& x, const tensor::array& packed, const tensor::array& scales,
                                       int groups, int inputWidth) {
    using namespace tensor;
    // With 8 groups of width 512, an x of [1, 4096] becomes [1, 8, 512], so group 2 holds the
    // input columns 1024 to 1535.
    const array grouped = reshape(astype(x, float32), {x.shape(0), groups, inputWidth});
    const array rounded = DeepSeekV4FP8ActivationReference::roundTrip(grouped, layerScaleBlock, nullptr, false,
                                                                      DeepSeekV4Compile::isFP8Enabled());
    // Rows of the matrix per group. The division must be exact, which stagedGroupedOutput checks
    // before it records this product: 8192 rows in 8 groups give 1024, and group 2 takes rows 2048
    // to 3071.
    const int o = packed.shape(0) / groups;
    std::vector<array> parts;
    parts.reserve(static_cast<std::size_t>(groups));
    for (int g = 0; g < groups; ++g) {
        // The same row range cuts both the packed values and the scales, so the scales must come
        // expanded to one row per matrix row, not one per scale block.
        const auto rows = [&](const array& a) { return slice(a, {g * o, 0}, {(g + 1) * o, a.shape(1)}); };
        // The slice keeps the group axis with length 1; squeezing it leaves [1, inputWidth], a
        // plain row for the product.
        const array group = squeeze(slice(rounded, {0, g, 0}, {grouped.shape(0), g + 1, inputWidth}), 1);
        // The matrix is stored as output by input, hence the transposed product (the true
        // argument), which gives [1, o] for each group.
        parts.push_back(quantized_matmul(group, rows(packed), rows(scales), std::nullopt, true, 32, 8, "mxfp8"));
    }
    // Joining on the last axis in group order gives [1, groups·o], the column order the second
    // output matrix expects.
    return concatenate(parts, -1);
}

}  // namespace

tensor::array blockFP8Projection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit, const std::string& tensor,
                                 std::int64_t rows, std::int64_t cols, tensor::StreamOrDevice stream,
                                 const UnitCancellationCheck& checkCancellation, OneTokenStep* step) {
    checkCancellation();
    std::optional<tensor::array> y;
    {
        // The loaded weights (and the read buffer they adopted) live only inside this scope.
        const DeepSeekV4LayerArtifact::LoadedBlockFP8 loaded = unit.loadBlockFP8(tensor, rows, cols, checkCancellation);
        // Checked again because the load may have taken long; a cancel seen here saves the
        // product.
        checkCancellation();
        const BlockFP8Weights& weights = loaded.weights;
        // Comes before the choice of path because the staged product receives bare arrays and a
        // single block size, and so could not tell a matrix with another grid.
        DeepSeekV4BlockFP8LinearReference::checkGrid(weights, layerScaleBlock, layerScaleBlock,
                                                     "block-FP8 linear weights");
        if (staged(step, unit, x, weights.inFeatures())) {
            // Captures nothing: the matrix arrives as an input, so the function recorded under
            // this stage name is not tied to one layer's weights.
            const tensor::TracedFunction product = [](const std::vector<tensor::array>& in) {
                return std::vector<tensor::array>{
                    DeepSeekV4BlockFP8LinearReference::applyStored(in[0], in[1], in[2], layerScaleBlock)};
            };
            y.emplace(step->stage("v4.fp8-linear", product, {x, weights.packed(), weights.expandedScales()}).front());
            checkCancellation();
            return std::move(*y);
        }
        y.emplace(DeepSeekV4BlockFP8LinearReference::apply(x, weights, layerScaleBlock, layerScaleBlock,
                                                           layerScaleBlock, stream, unit.phaseAccounting().get(),
                                                           unit.diagnostics().validateFiniteness));
        // Must stay inside this scope. Once it closes, the loaded weights are dropped, and a
        // streamed product still lazy would keep their buffer alive through its graph.
        evaluateIfStreamed(unit, loaded.residentTierOwns, *y);
    }
    checkCancellation();
    return std::move(*y);
}

// Multiplies x by a bfloat16 matrix of rows × cols, computing in the given type. Both paths run
// the same lambda, so staging changes how the product is scheduled and not which operations it
// consists of.
tensor::array plainProjection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit, const std::string& tensor,
                              std::int64_t rows, std::int64_t cols, tensor::Dtype computing,
                              const UnitCancellationCheck& checkCancellation, OneTokenStep* step) {
    checkCancellation();
    std::optional<tensor::array> y;
    {
        const DeepSeekV4LayerArtifact::LoadedPlain loaded = unit.loadPlainTensor(
            tensor, DeepSeekV4LayerArtifact::PlainDType::bfloat16, {rows, cols}, checkCancellation);
        // A bfloat16 matrix computed in float32 is read as stored: the kernels widen each value
        // exactly, with no float32 copy of the matrix per call.
        const auto product = [computing](const std::vector<tensor::array>& in) {
            const tensor::array weight = computing == tensor::float32 ? in[1] : tensor::astype(in[1], computing);
            // The matrix is stored as output by input, so it is transposed: x of [1, 4096] times a
            // 32 × 4096 matrix gives [1, 32].
            return std::vector<tensor::array>{
                tensor::matmul(tensor::astype(in[0], computing), tensor::transpose(weight))};
        };
        if (staged(step, unit, x, cols)) {
            // The computing type goes into the stage name because the lambda captures it and the
            // inputs do not show it; without it, float32 and bfloat16 products would share one
            // name.
            const std::string stage = std::string("v4.plain-linear.") + std::string(tensor::dtype_name(computing));
            y.emplace(step->stage(stage, product, {x, loaded.array}).front());
        } else {
            y.emplace(product({x, loaded.array}).front());
            evaluateIfStreamed(unit, loaded.residentTierOwns, *y);
        }
    }
    checkCancellation();
    return std::move(*y);
}

namespace {

// The grouped output projection of one row as two recorded stages, each matrix read in its turn
// (as the ordinary path reads them). Anything the ordinary path would refuse goes to it.
std::optional<tensor::array> stagedGroupedOutput(const tensor::array& x, const DeepSeekV4LayerArtifact& unit,
                                                 const std::string& groupTensor, const std::string& outputTensor,
                                                 std::int64_t groups, std::int64_t groupInputWidth,
                                                 std::int64_t groupedRank, std::int64_t hidden,
                                                 tensor::StreamOrDevice stream,
                                                 const UnitCancellationCheck& checkCancellation, OneTokenStep& step) {
    // The braces below end the first matrix's load before the second matrix is read, so the two
    // loads are not held together by this function.
    checkCancellation();
    std::optional<tensor::array> a;
    {
        const DeepSeekV4LayerArtifact::LoadedBlockFP8 loaded =
            unit.loadBlockFP8(groupTensor, groupedRank, groupInputWidth, checkCancellation);
        checkCancellation();
        const BlockFP8Weights& weights = loaded.weights;
        // A mismatch yields nullopt instead of an error; groupedOutputProjection then starts over
        // on the ordinary path, loading the matrix again. The int limits are there because the
        // recorded function takes its group count and width as int, and the remainder test because
        // it gives each group an equal share of rows.
        const bool fits = weights.scaleBlockRows() == layerScaleBlock &&
                          weights.scaleBlockColumns() == layerScaleBlock && weights.inFeatures() == groupInputWidth &&
                          weights.outFeatures() == groupedRank && groupedRank % groups == 0 &&
                          groups <= std::numeric_limits<int>::max() &&
                          groupInputWidth <= std::numeric_limits<int>::max();
        if (!fits) return std::nullopt;
        const int g = static_cast<int>(groups);
        const int w = static_cast<int>(groupInputWidth);
        const tensor::TracedFunction product = [g, w](const std::vector<tensor::array>& in) {
            return std::vector<tensor::array>{roundedGroupedFP8Product(in[0], in[1], in[2], g, w)};
        };
        // The group count is part of the name since the function captures it: 8 groups are
        // recorded as "v4.fp8-grouped-linear.8".
        a.emplace(step.stage("v4.fp8-grouped-linear." + std::to_string(groups), product,
                             {x, weights.packed(), weights.expandedScales()})
                      .front());
    }
    // The first product is still one row, so with the step passed on, the second can be recorded
    // as a stage too.
    return blockFP8Projection(*a, unit, outputTensor, hidden, groupedRank, stream, checkCancellation, &step);
}

}  // namespace

// Projects in two steps: each group of x through its own rows of the first matrix, then the joined
// result through the second matrix to the hidden width.
tensor::array groupedOutputProjection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit,
                                      const std::string& groupTensor, const std::string& outputTensor,
                                      std::int64_t groups, std::int64_t groupInputWidth, std::int64_t groupedRank,
                                      std::int64_t hidden, tensor::StreamOrDevice stream,
                                      const UnitCancellationCheck& checkCancellation, OneTokenStep* step) {
    // An overflowing product leaves the width empty, which rules out staging. The rank must be
    // exactly 2 here, although staged() accepts more, because the grouped product reshapes x from
    // a plain row.
    const std::optional<std::int64_t> width = checkedMultiply<std::int64_t>(groups, groupInputWidth);
    if (width && x.ndim() == 2 && staged(step, unit, x, *width)) {
        std::optional<tensor::array> y =
            stagedGroupedOutput(x, unit, groupTensor, outputTensor, groups, groupInputWidth, groupedRank, hidden,
                                stream, checkCancellation, *step);
        if (y) return std::move(*y);
    }
    // The row count is kept, so this path also serves a prefill: [3, 4096] with 8 groups of 512
    // becomes [3, 8, 512].
    const tensor::array grouped = tensor::reshape(
        tensor::astype(x, tensor::float32), {x.shape(0), static_cast<int>(groups), static_cast<int>(groupInputWidth)});
    const tensor::array a = unit.groupedBlockFP8Linear(grouped, groupTensor, groupedRank, groupInputWidth, groups,
                                                       stream, checkCancellation);
    // No step is passed, so once the first product has gone the ordinary way the second does as
    // well.
    return blockFP8Projection(a, unit, outputTensor, hidden, groupedRank, stream, checkCancellation);
}

// The callable copies the members it uses instead of capturing this, so it does not depend on the
// UnitProjections object staying alive. The step is copied as a pointer only and must outlive the
// calls. Each call asks the unit for the matrix again.
UnitProjections::Operation UnitProjections::blockFP8(const std::string& suffix, std::int64_t rows,
                                                     std::int64_t cols) const {
    return [unit = unit, name = prefix + suffix, rows, cols, stream = stream, check = checkCancellation, step = step](
               const tensor::array& x) { return blockFP8Projection(x, *unit, name, rows, cols, stream, check, step); };
}

// Unlike the block-FP8 callable it carries no stream, as plainProjection takes none.
UnitProjections::Operation UnitProjections::plain(const std::string& suffix, std::int64_t rows, std::int64_t cols,
                                                  tensor::Dtype computing) const {
    return [unit = unit, name = prefix + suffix, rows, cols, computing, check = checkCancellation, step = step](
               const tensor::array& x) { return plainProjection(x, *unit, name, rows, cols, computing, check, step); };
}

UnitProjections::Operation UnitProjections::groupedOutput(std::int64_t groups, std::int64_t groupInputWidth,
                                                          std::int64_t groupedRank, std::int64_t hidden) const {
    return [unit = unit, groupName = prefix + "attn.wo_a.weight", outputName = prefix + "attn.wo_b.weight", groups,
            groupInputWidth, groupedRank, hidden, stream = stream, check = checkCancellation,
            step = step](const tensor::array& x) {
        return groupedOutputProjection(x, *unit, groupName, outputName, groups, groupInputWidth, groupedRank, hidden,
                                       stream, check, step);
    };
}

namespace {

using PlainDType = DeepSeekV4LayerArtifact::PlainDType;

// Whatever is neither float32 nor int64 is read as bfloat16, so a new ContractDType value needs
// its own case here.
PlainDType plainDType(ContractDType dtype) {
    return dtype == ContractDType::float32 ? PlainDType::float32
           : dtype == ContractDType::int64 ? PlainDType::int64
                                           : PlainDType::bfloat16;
}

// Returns a reference into the given vector, valid only as long as the contract is. The throw
// keeps a kind from reading a tensor that its contract does not list.
template <typename Entry>
const Entry& named(const std::vector<Entry>& entries, const std::string& name) {
    for (const Entry& entry : entries) {
        if (entry.name == name) return entry;
    }
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{"the layer contract names no tensor " + name});
}

}  // namespace

// Type and shape come from the contract entry, so the load is held to the same expectation that
// checkExecutableContract gives the unit.
tensor::array ContractReads::plain(const std::string& suffix) const {
    const ContractPlain& entry = named(contract.plain, unit.prefix + suffix);
    return unit.unit->loadPlainTensor(entry.name, plainDType(entry.dtype), entry.shape, unit.checkCancellation).array;
}

// The outputs are assigned one by one: if a later read throws, the earlier ones already hold their
// new tensors.
void ContractReads::hyperConnection(const std::string& stem, tensor::array& function, tensor::array& scale,
                                    tensor::array& base) const {
    function = plain(stem + "_fn");
    scale = plain(stem + "_scale");
    base = plain(stem + "_base");
}

UnitProjections::Operation ContractReads::blockFP8(const std::string& suffix) const {
    const ContractMatrix& entry = named(contract.matrices, unit.prefix + suffix);
    return unit.blockFP8(suffix, entry.rows, entry.columns);
}

// The entry must have at least two dimensions, or at() throws. Its own type is not passed on,
// because plainProjection loads the matrix as bfloat16.
UnitProjections::Operation ContractReads::plainProjection(const std::string& suffix, tensor::Dtype computing) const {
    const ContractPlain& entry = named(contract.plain, unit.prefix + suffix);
    return unit.plain(suffix, entry.shape.at(0), entry.shape.at(1), computing);
}

// Sizes are derived from the two matrices: with 8 groups, a first matrix of 8192 × 512 and a
// second of 4096 × 8192 give a group width of 512, a grouped rank of 8192 and a hidden width of
// 4096. The second matrix's columns are not passed; it is loaded with the first one's row count as
// its width, so the two must agree.
UnitProjections::Operation ContractReads::groupedOutput(std::int64_t groups) const {
    const ContractMatrix& group = named(contract.matrices, unit.prefix + "attn.wo_a.weight");
    const ContractMatrix& output = named(contract.matrices, unit.prefix + "attn.wo_b.weight");
    return unit.groupedOutput(groups, group.columns, group.rows, output.rows);
}

// Rebuilds the contract as maps by full tensor name, the form the unit's check takes. If a name
// occurs twice in one list, the later entry replaces the earlier.
void checkExecutableContract(const DeepSeekV4LayerArtifact& unit, const LayerContract& contract) {
    std::map<std::string, std::vector<std::int64_t>> matrices;
    for (const ContractMatrix& m : contract.matrices) matrices[m.name] = {m.rows, m.columns};
    std::map<std::string, DeepSeekV4LayerArtifact::PlainTensorExpectation> plain;
    for (const ContractPlain& p : contract.plain) plain[p.name] = {plainDType(p.dtype), p.shape};
    unit.executableContract(matrices, plain);
}

}  // namespace corvane::v4layers
