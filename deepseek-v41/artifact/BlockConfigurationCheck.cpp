// A block unit checked against the model configuration: which tensors it must and must not
// publish for its attention mode, engram and draft role, their shapes, and its routed experts.
#include <algorithm>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

using v41::artifactError;
using v41::engramError;
using v41::expertsError;

namespace {

using Matrix = DeepSeekV41BlockMatrix;
using Vector = DeepSeekV41BlockVector;
using DType = DeepSeekV41PlainDType;

// Carries the running product in an optional that turns empty on overflow, so one test after the
// loop covers the whole chain. An empty list gives 1.
std::int64_t product(std::initializer_list<std::int64_t> factors) {
    std::optional<std::int64_t> result = 1;
    for (const std::int64_t factor : factors) result = checkedMultiply(result, factor);
    if (!result) throw artifactError("a configured tensor size does not fit in 64 bits");
    return *result;
}

// Borrows the unit for the length of one checkConfiguration call. The presence methods run before
// the shape methods because the shape methods look a tensor up without first asking whether it is
// published.
struct ConfigurationCheck {
    const DeepSeekV41BlockArtifact& unit;

    // Works in both directions: a tensor the configuration rules out refuses the unit just as a
    // missing required one does. The message wording is picked from what the unit actually
    // publishes.
    void requireMatrixPresence(Matrix matrix, bool required) const {
        const bool published = unit.publishesMatrix(matrix);
        if (published == required) return;
        throw artifactError(unit.unitID() + " " + (published ? "unexpectedly publishes" : "has no") + " FP8 tensor '" +
                            unit.tensorName(matrix) + "'");
    }

    void requireVectorPresence(Vector vector, bool required) const {
        const bool published = unit.publishesVector(vector);
        if (published == required) return;
        throw artifactError(unit.unitID() + " " + (published ? "unexpectedly publishes" : "has no") +
                            " plain tensor '" + unit.tensorName(vector) + "'");
    }

    // Rows come first and columns second, both in the stored shape and in the arguments. Swapping
    // them still compiles and would go unnoticed for square matrices.
    void requireMatrixShape(Matrix matrix, std::int64_t rows, std::int64_t columns) const {
        const auto shape = unit.matrixShape(matrix);
        if (shape.first == rows && shape.second == columns) return;
        throw artifactError(unit.tensorName(matrix) + " is " + std::to_string(shape.first) + "x" +
                            std::to_string(shape.second) + ", expected " + std::to_string(rows) + "x" +
                            std::to_string(columns));
    }

    // Type and shape are compared together by plainTensorMismatch, which hands back the complete
    // message when something differs and nothing when the record fits.
    void requireVectorShape(Vector vector, DType dtype, const std::vector<std::int64_t>& shape) const {
        const auto mismatch = plainTensorMismatch(unit.tensorName(vector), unit.plainRecord(vector), dtype, shape);
        if (mismatch) throw artifactError(*mismatch);
    }
};

}  // namespace

// Stops at the first disagreement by throwing and changes nothing in the unit. The order matters:
// the expert count and block index are settled first, then which tensors exist, then the engram
// table, and only then the shapes that rely on those tensors being there.
void DeepSeekV41BlockArtifact::checkConfiguration(const DeepSeekV41Config& config) const {
    const ConfigurationCheck check{*this};
    const bool backbone = family_ == Family::backbone;
    // Backbone and draft blocks have separate expert counts. The one chosen here is reused below
    // for the gate shapes and for the routed-expert containers.
    const std::int64_t experts = backbone ? config.routedExpertCount : config.draftRoutedExpertCount;
    const std::int64_t H = config.hiddenSize, Q = config.queryLowRank, A = config.numberOfAttentionHeads,
                       D = config.attentionHeadDimension, G = config.outputGroups, O = config.outputLowRank,
                       I = config.expertIntermediateSize, M = config.hyperConnectionMultiplicity;

    if (expertCount() != experts) {
        throw expertsError(unitID_ + " publishes " + std::to_string(expertCount()) + " experts; the configuration " +
                           "says " + std::to_string(experts));
    }
    // Draft blocks are numbered after the backbone layers. With 60 layers and 3 draft layers,
    // draft block 2 has index 62 and passes the limit of 63, while draft block 3 has index 63 and
    // is refused. A sum that overflows is empty and is refused too, with INT64_MAX printed in its
    // place.
    const auto published = checkedAdd(config.numberOfLayers, config.numberOfDraftLayers);
    const auto index = backbone ? std::optional<std::int64_t>(block_) : checkedAdd(config.numberOfLayers, block_);
    if (!published || !index || *index >= *published) {
        throw artifactError(unitID_ + " is outside the " + std::to_string(published.value_or(INT64_MAX)) +
                            " published blocks");
    }
    // The mode is looked up by the combined index, not by block_, so this has to follow the range
    // check above.
    const DeepSeekV41AttentionMode mode = config.attentionMode(*index);
    const bool full = mode == DeepSeekV41AttentionMode::full;
    // A full block needs everything a reindex block needs and more. Reindex requires just the
    // indexer query matrix and the indexer weights; any mode other than these two must publish no
    // indexer or compressor tensors.
    const bool indexed = full || mode == DeepSeekV41AttentionMode::reindex;

    // These tensors are required in every mode and in both families. Because their presence is
    // settled here, their shapes can be checked further down without a condition.
    for (Matrix matrix :
         {Matrix::attentionQueryDown, Matrix::attentionQueryUp, Matrix::attentionKeyValue, Matrix::attentionOutputDown,
          Matrix::attentionOutputUp, Matrix::sharedExpertGate, Matrix::sharedExpertDown, Matrix::sharedExpertUp}) {
        check.requireMatrixPresence(matrix, true);
    }
    for (Vector vector :
         {Vector::attentionSink, Vector::attentionQueryNorm, Vector::attentionKeyValueNorm, Vector::attentionNorm,
          Vector::gateWeight, Vector::gateBias, Vector::gateBiasVisionLanguage, Vector::feedForwardNorm,
          Vector::hyperAttentionFunction, Vector::hyperAttentionBase, Vector::hyperAttentionScale,
          Vector::hyperFeedForwardFunction, Vector::hyperFeedForwardBase, Vector::hyperFeedForwardScale}) {
        check.requireVectorPresence(vector, true);
    }
    // The configured engram layers are backbone block numbers. The family test keeps draft block 1
    // from being taken for an engram block when the list contains 1.
    const bool engramBlock = backbone && std::find(config.engramLayerIDs.begin(), config.engramLayerIDs.end(),
                                                   block_) != config.engramLayerIDs.end();
    check.requireMatrixPresence(Matrix::indexerQueryUp, indexed);
    check.requireVectorPresence(Vector::indexerWeights, indexed);
    check.requireVectorPresence(Vector::indexerKey, full);
    check.requireVectorPresence(Vector::indexerKeyNorm, full);
    check.requireVectorPresence(Vector::compressorNorm, full);
    check.requireVectorPresence(Vector::compressorKeyValue, full);
    // The gate is expected only where there is something to compress, so a full block with ratio 1
    // must not publish it. The short-circuit means the ratio is asked for full blocks alone.
    check.requireVectorPresence(Vector::compressorGate, full && config.compressionRatio(*index) > 1);
    check.requireMatrixPresence(Matrix::engramKeyValue, engramBlock);
    check.requireVectorPresence(Vector::engramQuery, engramBlock);
    check.requireVectorPresence(Vector::engramKey, engramBlock);

    // Once this passes, a present table implies that block_ is in the configured list, so the
    // search below is certain to find it.
    if (engram_.has_value() != engramBlock) {
        throw engramError(unitID_ + " " + (engram_ ? "publishes" : "lacks") +
                          " an engram table; the configuration says otherwise");
    }
    if (engram_) {
        // Row counts run parallel to the layer list. With engram layers {3, 9}, block 9 has
        // position 1 and takes the second row count. If the count list is shorter than that, 0 is
        // used and a table with rows is refused.
        const auto position =
            static_cast<std::size_t>(std::find(config.engramLayerIDs.begin(), config.engramLayerIDs.end(), block_) -
                                     config.engramLayerIDs.begin());
        const std::uint64_t configured =
            position < config.engramRowCounts.size() ? config.engramRowCounts[position] : 0;
        if (engram_->tableRows != configured) {
            throw engramError(unitID_ + " engram table has " + std::to_string(engram_->tableRows) + " rows; the " +
                              "configuration says " + std::to_string(configured));
        }
        // The second entry of the quantized weight block is the number of values that share one
        // scale. A missing entry becomes 0, which the condition below refuses.
        const std::int64_t width = config.quantizedWeightBlock.size() > 1 ? config.quantizedWeightBlock[1] : 0;
        // Used in the message only. A head dimension of 64 with a width of 32 gives 2 scale bytes,
        // so the row reads as 64+2 bytes.
        const std::int64_t expectedScale = width > 0 ? config.engramHeadDimension / width : 0;
        // The width test must stay ahead of the division, since the short-circuit is what prevents
        // a division by zero.
        if (engram_->rowValueBytes != config.engramHeadDimension || width <= 0 ||
            engram_->rowScaleBytes != engram_->rowValueBytes / width || engram_->scaleGroupSize != width) {
            throw engramError(unitID_ + " engram rows are " + std::to_string(engram_->rowValueBytes) + "+" +
                              std::to_string(engram_->rowScaleBytes) + " bytes; the configuration says " +
                              std::to_string(config.engramHeadDimension) + "+" + std::to_string(expectedScale));
        }
    }

    // With a single draft layer, block 0 is both first and last and must publish both groups of
    // tensors. A backbone block is neither, so publishing one of them refuses it.
    const bool firstDraft = !backbone && block_ == 0;
    const bool lastDraft = !backbone && block_ + 1 == config.numberOfDraftLayers;
    check.requireMatrixPresence(Matrix::draftMainProjection, firstDraft);
    check.requireVectorPresence(Vector::draftMainNorm, firstDraft);
    check.requireVectorPresence(Vector::draftNorm, lastDraft);
    check.requireVectorPresence(Vector::draftMarkovEmbed, lastDraft);
    check.requireVectorPresence(Vector::draftMarkovHead, lastDraft);
    check.requireVectorPresence(Vector::draftConfidence, lastDraft);

    const std::int64_t heads = product({A, D});
    check.requireMatrixShape(Matrix::attentionQueryDown, Q, H);
    check.requireMatrixShape(Matrix::attentionQueryUp, heads, Q);
    check.requireMatrixShape(Matrix::attentionKeyValue, D, H);
    // Each output group takes an equal share of the head width. With 8 heads of 16, 4 groups and a
    // low rank of 10, heads is 128 and the expected shape is 40x32. The G > 0 test avoids dividing
    // by zero.
    check.requireMatrixShape(Matrix::attentionOutputDown, product({G, O}), G > 0 ? heads / G : 0);
    check.requireMatrixShape(Matrix::attentionOutputUp, H, product({G, O}));
    check.requireMatrixShape(Matrix::sharedExpertGate, I, H);
    check.requireMatrixShape(Matrix::sharedExpertDown, H, I);
    check.requireMatrixShape(Matrix::sharedExpertUp, I, H);
    // Asking the unit is equivalent to testing the attention mode here, because the presence
    // checks have already made the two agree.
    if (publishesMatrix(Matrix::indexerQueryUp)) {
        check.requireMatrixShape(Matrix::indexerQueryUp, product({config.indexHeadCount, config.indexHeadDimension}),
                                 Q);
    }
    // With multiplicity 4 and hidden size 100 the rows are (4 + 1) * 100 = 500. With a maximum
    // n-gram size of 3, 2 heads and head dimension 64 the columns are 2 * 2 * 64 = 256.
    if (publishesMatrix(Matrix::engramKeyValue)) {
        check.requireMatrixShape(
            Matrix::engramKeyValue, product({M + 1, H}),
            product({config.engramMaximumNGramSize - 1, config.engramHeadCount, config.engramHeadDimension}));
    }

    check.requireVectorShape(Vector::gateWeight, DType::bfloat16, {experts, H});
    check.requireVectorShape(Vector::gateBias, DType::float32, {experts});
    check.requireVectorShape(Vector::gateBiasVisionLanguage, DType::float32, {experts});
    check.requireVectorShape(Vector::attentionSink, DType::float32, {A});
    check.requireVectorShape(Vector::attentionNorm, DType::bfloat16, {H});
    check.requireVectorShape(Vector::feedForwardNorm, DType::bfloat16, {H});
    check.requireVectorShape(Vector::attentionQueryNorm, DType::bfloat16, {Q});
    check.requireVectorShape(Vector::attentionKeyValueNorm, DType::bfloat16, {D});

    // With multiplicity 4, mixes is 4 * 6 = 24 and mixed is four hidden widths. The function
    // tensors are then 24 by 4H, the base tensors hold 24 values, and the scale tensors hold 3
    // whatever the multiplicity.
    const std::int64_t mixes = product({M, M + 2});
    const std::int64_t mixed = product({M, H});
    check.requireVectorShape(Vector::hyperAttentionFunction, DType::float32, {mixes, mixed});
    check.requireVectorShape(Vector::hyperFeedForwardFunction, DType::float32, {mixes, mixed});
    check.requireVectorShape(Vector::hyperAttentionBase, DType::float32, {mixes});
    check.requireVectorShape(Vector::hyperFeedForwardBase, DType::float32, {mixes});
    check.requireVectorShape(Vector::hyperAttentionScale, DType::float32, {3});
    check.requireVectorShape(Vector::hyperFeedForwardScale, DType::float32, {3});

    // The query stands for the key as well: the presence checks tied both to the same engram
    // condition, so one cannot be here without the other.
    if (publishesVector(Vector::engramQuery)) {
        check.requireVectorShape(Vector::engramQuery, DType::bfloat16, {M, H});
        check.requireVectorShape(Vector::engramKey, DType::bfloat16, {M, H});
    }

    for (DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
        const auto found = experts_.find(projection);
        const std::string raw(rawValue(projection));
        if (found == experts_.end()) {
            throw expertsError(unitID_ + " has no routed-expert container for '" + raw + "'");
        }
        const ExpertRecord& record = found->second;
        // The container must hold as many experts as the gate has rows, otherwise the gate could
        // select an expert that has no weights.
        if (record.members != experts) {
            throw expertsError(unitID_ + " " + raw + " declares " + std::to_string(record.members) + " experts, not " +
                               std::to_string(experts));
        }
        const bool down = projection == DeepSeekV41ExpertProjection::down;
        const std::int64_t rows = down ? H : I;
        const std::int64_t columns = down ? I : H;
        if (record.rowsPerMember != rows || record.layout.geometry.cols != columns) {
            throw expertsError(unitID_ + " " + raw + " expert is " + std::to_string(record.rowsPerMember) + "x" +
                               std::to_string(record.layout.geometry.cols) + ", expected " + std::to_string(rows) +
                               "x" + std::to_string(columns));
        }
    }
}

}  // namespace corvane
