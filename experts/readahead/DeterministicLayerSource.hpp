// What the read-ahead bookkeeping asks of the artifact whose deterministic layers it feeds: the
// layer table with each layer's stored and resident bytes and tensor names, a layer's dense reads
// put in flight ahead of its use, and the decode thread's own read of one tensor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model-weights/deterministic/RawTensor.hpp"
#include "model-weights/reads/DenseLayerReads.hpp"
#include "runs/memory/ReadAheadPairSchedule.hpp"

namespace corvane {

class DeterministicLayerSource {
public:
    virtual ~DeterministicLayerSource() = default;
    virtual std::int64_t layerCount() const = 0;
    virtual ReadAheadPairSchedule::LayerBytes layerBytes(std::int64_t layer) const = 0;
    // The layer's dense tensors, in the order to read them.
    virtual std::vector<std::string> tensorNames(std::int64_t layer) const = 0;
    // The layer's dense reads submitted as read-ahead, needed after the layer now computed
    // (`nextPass`: in the pass after this one). Throws when they cannot be submitted.
    virtual std::unique_ptr<DenseLayerReads> stageLayer(std::int64_t layer, bool nextPass) = 0;
    // One tensor read on the calling (decode) thread. Throws when the read fails.
    virtual RawTensor readTensor(std::int64_t layer, const std::string& name) = 0;
};

}  // namespace corvane
