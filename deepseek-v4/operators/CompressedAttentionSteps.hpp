// The steps the ratio-4 and ratio-128 compressed attentions share: the rotary tail, query, key/value
// and index row preparation, the finiteness sweep over inputs and tables, and zero padding of the
// compressed caches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/operators/DeepSeekV4Rotary.hpp"
#include "deepseek-v4/operators/DeepSeekV4RoundingCapture.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::deepseekV4::compressedSteps {

// What the row preparations need of a layer's geometry.
struct RowGeometry {
    std::int64_t heads = 0;
    std::int64_t headDimension = 0;
    std::int64_t ropeDimension = 0;
    float epsilon = 0;
    const DeepSeekV4RotaryParameters* rotary = nullptr;
    // Receives the values about to be rounded, when a test attaches one.
    DeepSeekV4RoundingCapture* capture = nullptr;
    // The run's one-token step: a decode's query, key/value row and output rotation of one row
    // (with no capture and no finiteness checks) are recorded stages of it (the same values).
    OneTokenStep* step = nullptr;
};

using deepseekV4::positionRange;

// The last R features of x (any rank ≥ 2) rotated at one position per first-axis row.
tensor::array rotaryTail(const tensor::array& x, const std::vector<std::int64_t>& positions, const RowGeometry& g,
                         bool inverse);
// queries [rows, H·D] → float32 [rows, H, D], RMS-scaled per head (no weight), rotary tail.
tensor::array prepareQueries(const tensor::array& queries, const std::vector<std::int64_t>& positions,
                             const RowGeometry& g);
// RMS norm with the weight, rotary tail, FP8 round trip (block 64) of the first D − R features.
tensor::array prepareKeyValueRows(const tensor::array& rows, const tensor::array& weight,
                                  const std::vector<std::int64_t>& positions, const RowGeometry& g,
                                  DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                                  DeepSeekV4RoundingCapture::Site site);
// Rotary tail, Hadamard transform (scale 1/√width), FP4 round trip; x's dtype.
tensor::array prepareIndexRows(const tensor::array& rows, const std::vector<std::int64_t>& positions,
                               const RowGeometry& g, DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                               DeepSeekV4RoundingCapture::Site site);

// block [n, w] padded with zero rows to `rows` rows (unchanged when it already has them).
tensor::array padRows(const tensor::array& block, std::int64_t rows);
// Rows [0, count) of a 2-D array; an empty [0, w] block when count ≤ 0.
tensor::array leadingRows(const tensor::array& block, std::int64_t count);

[[noreturn]] void refuseAttention(std::string message);

// Whether a compressed attention's decode state keeps the rules both kinds' states keep: a next
// position inside the run's limit (itself inside the configured maximum), one completed compressed
// row per `ratio` positions before it, a window cache [W, D] and a compressed cache of the limit's
// rows [limit / ratio, D].
template <typename State, typename Geometry>
bool compressedCachesHold(const State& s, const Geometry& g, std::int64_t ratio) {
    return s.nextPosition > 0 && s.positionLimit > 0 && s.positionLimit >= s.nextPosition &&
           g.maximumPositionCount >= s.positionLimit && s.nextPosition / ratio == s.completedCompressedCount &&
           hasShape(s.windowKeyValues, {g.slidingWindow, g.headDimension}) &&
           hasShape(s.compressedKeyValues, {s.positionLimit / ratio, g.headDimension});
}

using deepseekV4::hasShape;
// Whether heads · width (and twice width) fit an array extent, so that shape checks cannot overflow.
bool fitsArrayExtent(std::int64_t heads, std::int64_t width);
// A compressed layer's rotary parameters (compression base, corrected). Refuses (unsupportedArchitecture)
// another ratio than `ratio` ("not the <path> path") and more than one key/value head.
DeepSeekV4RotaryParameters compressedLayerRotary(const DeepSeekV4Config& configuration, std::int64_t layer,
                                                 std::int64_t ratio, const std::string& path);
// Refuses (attention) an array not real floating point with floatingMessage, then, when checkFinite,
// a non-finite value with finiteMessage: every all(isfinite) read back, timed on finitenessSweep
// (exclusive) and gpuWait with one census record, also when it throws.
void checkInputArrays(const std::vector<tensor::array>& arrays, DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                      const std::string& floatingMessage, const std::string& finiteMessage);

// The position rules both compressed attentions share, and the V4 layers and generation session
// with them: a prompt within the configured maximum, a run limit between the prompt and that
// maximum, and a decode of one token (oneTokenMessage refuses more) at the cache's next position
// below the run's limit.
void checkPromptLength(std::int64_t sequence, std::int64_t maximum);
void checkPositionLimit(std::int64_t limit, std::int64_t sequence, std::int64_t maximum);
void checkNextPosition(std::int64_t position, std::int64_t nextPosition, std::int64_t positionLimit);
void checkDecodePosition(std::int64_t sequence, std::int64_t position, std::int64_t nextPosition,
                         std::int64_t positionLimit, const char* oneTokenMessage);

}  // namespace corvane::deepseekV4::compressedSteps
