// The compressed layers' entry points under the run's execution control.
#include "deepseek-v4/layers/ControlledEntryPoints.hpp"

namespace corvane {

namespace {

// The control outlives the synchronous call, so the check may hold it by reference.
std::function<void()> checkOf(const DeepSeekV4ExecutionControl& control) {
    return [&control] { control.checkCancellation(); };
}

}  // namespace

namespace DeepSeekV4CompressedIndexedBlock {

PrefillResult prefillTokenHash(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                               std::int64_t vocabularySize, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                               const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                               PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                               tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control) {
    return prefillTokenHashPaged(residual, tokenIds, vocabularySize, layerUnit, expertUnit, geometry, experts,
                                 positionLimit, stream, checkOf(control));
}

PrefillResult prefillLearned(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                             const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                             PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                             tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control) {
    return prefillLearnedPaged(residual, layerUnit, expertUnit, geometry, experts, positionLimit, stream,
                               checkOf(control));
}

DecodeResult decodeTokenHash(const tensor::array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                             const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                             const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                             PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                             tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                             OneTokenStep* step) {
    return decodeTokenHashPaged(residual, tokenId, vocabularySize, layerUnit, expertUnit, geometry, experts, position,
                                state, stream, checkOf(control), step);
}

DecodeResult decodeLearned(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                           tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                           OneTokenStep* step) {
    return decodeLearnedPaged(residual, layerUnit, expertUnit, geometry, experts, position, state, stream,
                              checkOf(control), step);
}

}  // namespace DeepSeekV4CompressedIndexedBlock

namespace DeepSeekV4CompressedLearnedBlock {

PrefillResult prefill(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                      const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                      PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                      tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control) {
    return prefillPaged(residual, layerUnit, expertUnit, geometry, experts, positionLimit, stream, checkOf(control));
}

DecodeResult decode(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                    PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                    tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control, OneTokenStep* step) {
    return decodePaged(residual, layerUnit, expertUnit, geometry, experts, position, state, stream, checkOf(control),
                       step);
}

}  // namespace DeepSeekV4CompressedLearnedBlock

}  // namespace corvane
