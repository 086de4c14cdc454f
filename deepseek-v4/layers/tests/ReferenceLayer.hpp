// One layer of the unit checkpoint computed by the float64 reference on a given input stream (the
// layer fed its own input), composed from the reference's operator definitions the way its whole
// model composes them; and the same layer's weights as in-memory arrays of the checkpoint's values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "deepseek-v4/reference/V4ReferenceCheckpoint.hpp"
#include "deepseek-v4/reference/V4ReferenceFeedForward.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4test {

// The unit preset's checkpoint, generated once per build tree and shared read-only.
std::filesystem::path unitCheckpoint();
const v4reference::V4ReferenceCheckpoint& unitReferenceCheckpoint();

struct ReferenceLayerOutput {
    v4reference::Matrix residual;                   // [S, M·H]
    std::vector<std::vector<std::int64_t>> routed;  // per row
    std::vector<std::vector<std::int64_t>> compressedRows;
};

// residual [S, M·H]; tokens one per row (hash-routed layers only).
ReferenceLayerOutput referenceLayer(const v4reference::V4ReferenceCheckpoint& checkpoint, std::int64_t layer,
                                    const v4reference::Matrix& residual, const std::vector<std::int64_t>& tokens);

// A reference matrix as a float32 array of the given shape.
tensor::array toArray(const v4reference::Matrix& m, tensor::Shape shape);
tensor::array toArray(const std::vector<double>& v);

// The layer's routed experts, decoded, for a host backend.
std::vector<v4reference::ExpertWeights> routedExperts(const v4reference::V4ReferenceCheckpoint& checkpoint,
                                                      std::int64_t layer);

}  // namespace corvane::v4test
