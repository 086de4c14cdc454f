/*
 * Compares the bound tensors of an attention half with the configuration and throws on the first
 * mismatch. KDA taps are held against a shape computed from the configuration alone. For MLA the
 * head count is instead worked out from the query expansion's rows, and the key-value expansion
 * must then agree with it. Derived sizes go through checked arithmetic, so an overflow is reported
 * as a configuration error rather than compared as a wrapped number.
 */
#include "kimi-k3/model/K3LayerShapes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

std::vector<std::int64_t> shapeOf(const tensor::array& a) { return {a.shape().begin(), a.shape().end()}; }

std::string tensorName(std::int64_t layer, const char* field) {
    return "layers." + std::to_string(layer) + "." + field;
}

void requireShape(const tensor::array& a, const std::vector<std::int64_t>& expected, std::int64_t layer,
                  const char* field) {
    const auto actual = shapeOf(a);
    if (actual != expected) throw TinyK3Error::shapeMismatch(tensorName(layer, field), expected, actual);
}

// Rows of a two-axis matrix; anything else refused with the expected [rows, cols].
std::int64_t product(std::int64_t a, std::int64_t b, const char* what) {
    const auto value = checkedMultiply(a, b);
    if (!value) throw TinyK3Error::configuration(std::string(what) + " exceeds the 64-bit range");
    return *value;
}

std::int64_t rowsOf(const tensor::array& a, std::int64_t layer, const char* field) {
    // The expected shape is given as -1 by -1 because only the number of axes is tested here.
    // Passing also makes the later shape(1) reads valid.
    if (a.ndim() != 2) throw TinyK3Error::shapeMismatch(tensorName(layer, field), {-1, -1}, shapeOf(a));
    return a.shape(0);
}

}  // namespace

void checkLayerShapes(const TinyK3AttentionWeights& attention, const TinyK3Config& config, std::int64_t layer) {
    if (attention.kda) {
        const std::int64_t channels = product(config.kdaNumHeads, config.kdaHeadDim, "the KDA channel count");
        const std::vector<std::int64_t> taps{channels, config.kdaShortConvKernelSize};
        requireShape(attention.kda->qConv, taps, layer, "kda.qConv");
        requireShape(attention.kda->kConv, taps, layer, "kda.kConv");
        requireShape(attention.kda->vConv, taps, layer, "kda.vConv");
    }
    if (attention.mla) {
        const auto& mla = *attention.mla;
        const std::int64_t queryWidth = config.qkHeadDim();
        const std::int64_t queryRows = rowsOf(mla.qBProj, layer, "mla.qBProj");
        // The width test comes first so that the remainder never divides by zero. With a width of
        // 24, 48 rows pass as 2 heads; 50 rows are refused with 48 as the expected count, and 10
        // rows with 24, since the quotient is raised to at least 1.
        if (queryWidth < 1 || queryRows < queryWidth || queryRows % queryWidth != 0) {
            const std::int64_t nearest =
                queryWidth < 1 ? -1 : std::max<std::int64_t>(queryRows / queryWidth, 1) * queryWidth;
            throw TinyK3Error::shapeMismatch(tensorName(layer, "mla.qBProj"), {nearest, mla.qBProj.shape(1)},
                                             shapeOf(mla.qBProj));
        }
        const std::int64_t heads = queryRows / queryWidth;
        const std::int64_t kvRows = rowsOf(mla.kvBProj, layer, "mla.kvBProj");
        const auto kvWidth = checkedAdd(config.qkNopeHeadDim, config.vHeadDim);
        if (!kvWidth) throw TinyK3Error::configuration("the MLA key and value width exceeds the 64-bit range");
        // With 2 heads, 16 key rows and 16 value rows per head call for 2 * 32 = 64 rows.
        const std::int64_t expectedKV = product(heads, *kvWidth, "the MLA key-value row count");
        if (kvRows != expectedKV) {
            throw TinyK3Error::shapeMismatch(tensorName(layer, "mla.kvBProj"), {expectedKV, mla.kvBProj.shape(1)},
                                             shapeOf(mla.kvBProj));
        }
    }
}

void checkLayerShapes(const TinyK3LayerWeights& weights, const TinyK3Config& config, std::int64_t layer) {
    checkLayerShapes(weights.attention, config, layer);
}

}  // namespace corvane
