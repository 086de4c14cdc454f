// The compressed layers' entry points that the generation session calls: the layer-unit forms
// observing cancellation through the run's execution control, which they check between stages and
// hand down as the check of the binding, the projections, the attention and the feed-forward. A
// decode given the run's one-token step runs on it; the compute's compiled splits, when given, are
// the hyper-connections'.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

// As the ...Paged members of the same name, with `control.checkCancellation()` as the check.
PrefillResult prefillTokenHash(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                               std::int64_t vocabularySize, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                               const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                               PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                               tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                               const DeepSeekV4LayerCompute& compute = {});
PrefillResult prefillLearned(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                             const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                             PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                             tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                             const DeepSeekV4LayerCompute& compute = {});
DecodeResult decodeTokenHash(const tensor::array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                             const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                             const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                             PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                             tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                             const DeepSeekV4LayerCompute& compute = {});
DecodeResult decodeLearned(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                           tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                           const DeepSeekV4LayerCompute& compute = {});

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock

namespace corvane::DeepSeekV4CompressedLearnedBlock {

// As prefillPaged and decodePaged, with `control.checkCancellation()` as the check.
PrefillResult prefill(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                      const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                      PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                      tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                      const DeepSeekV4LayerCompute& compute = {});
DecodeResult decode(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                    PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                    tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                    const DeepSeekV4LayerCompute& compute = {});

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
