// The compressed layers' entry points under the run's execution control.
#include "deepseek-v4/layers/ControlledEntryPoints.hpp"

namespace corvane {

namespace {

// The control outlives the synchronous call, so the check may hold it by reference.
std::function<void()> checkOf(const DeepSeekV4ExecutionControl& control) {
    // The lambda holds only a reference and copies nothing, so the returned function must not be
    // stored beyond the control's lifetime. Each entry point below builds its own as a temporary,
    // which lives until the paged call has returned.
    return [&control] { control.checkCancellation(); };
}

}  // namespace

namespace DeepSeekV4CompressedIndexedBlock {

// Hash routing works from token ids, so this form takes the ids of the whole prompt part and the
// vocabulary size beside the residual. The learned forms have neither argument.
PrefillResult prefillTokenHash(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                               std::int64_t vocabularySize, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                               const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                               PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                               tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                               const DeepSeekV4LayerCompute& compute) {
    // Every argument is passed on unchanged except the control, which becomes a plain callback.
    // The paged function therefore needs to know nothing of the control type, and its errors reach
    // the caller as they are.
    return prefillTokenHashPaged(residual, tokenIds, vocabularySize, layerUnit, expertUnit, geometry, experts,
                                 positionLimit, stream, checkOf(control), compute);
}

// For layers of this kind with learned routing. The caller must choose between this and the hash
// form, since nothing here looks at the layer index.
PrefillResult prefillLearned(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                             const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                             PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                             tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                             const DeepSeekV4LayerCompute& compute) {
    return prefillLearnedPaged(residual, layerUnit, expertUnit, geometry, experts, positionLimit, stream,
                               checkOf(control), compute);
}

// A decode handles one token, so it takes a single id where the prefill takes a vector. The
// position and the state of the earlier tokens replace the position limit.
DecodeResult decodeTokenHash(const tensor::array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                             const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                             const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                             PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                             tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                             const DeepSeekV4LayerCompute& compute) {
    return decodeTokenHashPaged(residual, tokenId, vocabularySize, layerUnit, expertUnit, geometry, experts, position,
                                state, stream, checkOf(control), compute);
}

// Takes the same position and state as the hash decode, but no id and no vocabulary size.
DecodeResult decodeLearned(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                           tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                           const DeepSeekV4LayerCompute& compute) {
    // The state is passed by reference and not copied here, so the caller must keep it in place
    // until the call returns.
    return decodeLearnedPaged(residual, layerUnit, expertUnit, geometry, experts, position, state, stream,
                              checkOf(control), compute);
}

}  // namespace DeepSeekV4CompressedIndexedBlock

namespace DeepSeekV4CompressedLearnedBlock {

// This kind needs just one prefill, because Geometry::make refuses hash-routed layers. An empty
// positionLimit is handed on as it is, and the limit is judged further down.
PrefillResult prefill(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                      const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                      PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                      tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                      const DeepSeekV4LayerCompute& compute) {
    return prefillPaged(residual, layerUnit, expertUnit, geometry, experts, positionLimit, stream, checkOf(control),
                        compute);
}

// Counterpart of prefill for one further step: it needs a state made earlier for the same layer
// unit and expert containers, since a state is bound to both.
DecodeResult decode(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                    PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                    tensor::StreamOrDevice stream, const DeepSeekV4ExecutionControl& control,
                    const DeepSeekV4LayerCompute& compute) {
    // No check is made at this level; residual, units, position and state are all examined behind
    // decodePaged, so both ways in follow the same rules.
    return decodePaged(residual, layerUnit, expertUnit, geometry, experts, position, state, stream, checkOf(control),
                       compute);
}

}  // namespace DeepSeekV4CompressedLearnedBlock

}  // namespace corvane
