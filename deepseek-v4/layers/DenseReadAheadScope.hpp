// A paged layer step's dense read-ahead: when the layer unit was opened with a read-ahead bound
// (and no pinned tier serves it), the step's block-FP8 matrices are read on a thread of their own in
// the order the layer kinds use them, attached to the unit for the step and stopped when the step
// ends, however it ends; no tile it read outlives the step unless a projection took it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"

namespace corvane::v4layers {

// The unit's block-FP8 matrices in the order a layer step uses them (attention first, then the
// output projections, then the shared experts' gate, up and down); others after them by name.
std::vector<std::string> denseReadOrder(const DeepSeekV4LayerArtifact& unit);

class DenseReadAheadScope {
public:
    explicit DenseReadAheadScope(const std::shared_ptr<DeepSeekV4LayerArtifact>& unit);
    ~DenseReadAheadScope();
    DenseReadAheadScope(const DenseReadAheadScope&) = delete;
    DenseReadAheadScope& operator=(const DenseReadAheadScope&) = delete;

private:
    std::shared_ptr<DeepSeekV4LayerArtifact> unit_;
    std::shared_ptr<DeepSeekV4DenseReadAhead> readAhead_;
};

}  // namespace corvane::v4layers
