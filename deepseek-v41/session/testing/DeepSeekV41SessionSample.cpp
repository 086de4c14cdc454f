// The small session-state model and its state.
#include "deepseek-v41/session/testing/DeepSeekV41SessionSample.hpp"

#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"
#include "tensor/tensor.hpp"

namespace corvane::DeepSeekV41SessionState {

Sample::Sample() {
    config.numberOfLayers = 1;
    config.vocabularySize = 16;
    DeepSeekV41AttentionGeometry window;
    window.windowSize = 4;
    window.headDimension = 8;
    // The model points at this object's own config, so the pointer holds only while the sample
    // stays where it was built.
    model.config = &config;
    model.geometries = {window};
    model.positionCount = 64;
}

void Sample::write(const std::string& path) const {
    std::vector<float> values(32);
    // Steps of 1/8 from 0 to 3.875 need at most five significant bits, so the cast to bfloat16
    // below loses nothing.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 8;
    tensor::array windowRows =
        tensor::contiguous(tensor::astype(tensor::array(values.data(), {4, 8}, tensor::float32), tensor::bfloat16));
    windowRows.eval();
    const std::vector<DeepSeekV41AttentionCaches> caches{{windowRows, std::nullopt, std::nullopt, std::nullopt}};
    DeepSeekV41GenerationState snapshot;
    snapshot.caches = caches;
    snapshot.shared = std::make_shared<DeepSeekV41SharedAttentionRuntime>();
    // One filled and one empty row: such lists are stored as values beside row lengths, here 1, 2
    // beside 2, 0.
    snapshot.shared->topKIndices = std::vector<std::vector<std::int64_t>>{{1, 2}, {}};
    snapshot.consumedTokenIDs = {1, 2, 3};
    // Must equal the id count, or the writer refuses the state; the first block of 3 covers every
    // id, so no later block is needed.
    snapshot.nextPosition = 3;
    snapshot.positionLimit = 16;
    snapshot.firstBlockTokenCount = 3;
    snapshot.prefillPassTokenCount = 3;
    DeepSeekV41SessionState::write(snapshot, config, binding, inferenceRevision, path);
}

}  // namespace corvane::DeepSeekV41SessionState
