// When a K3 decode needs each weight read, as the read pipeline's priority: the pass, then the
// layer, then the stage within the layer (its dense tensors, the routed w1, w3 and w2 reads), the
// output head after the last layer. The weight source advances the pass when layer 0 is fetched
// again; the expert backend reads the same clock. Used from the decode thread.
#pragma once

#include <cstdint>

namespace corvane {

class K3ReadOrder {
public:
    enum class Stage : std::int64_t { embedding = 0, layerDense = 1, w1 = 2, w3 = 3, w2 = 4, head = 5 };
    static constexpr std::int64_t stageCount = 6;

    explicit K3ReadOrder(std::int64_t layers) : layers_(layers < 1 ? 1 : layers) {}

    // Layer `layer` (the head: the layer count) in the current pass, or in the next one.
    std::int64_t priority(std::int64_t layer, Stage stage) const { return of(pass_, layer, stage); }
    std::int64_t nextPassPriority(std::int64_t layer, Stage stage) const { return of(pass_ + 1, layer, stage); }

    // A pass fetches layer 0 first: a fetch of a layer below the last one fetched starts the next pass.
    void layerFetched(std::int64_t layer) {
        if (layer <= lastLayer_) ++pass_;
        lastLayer_ = layer;
    }
    std::int64_t pass() const { return pass_; }
    std::int64_t layers() const { return layers_; }

private:
    std::int64_t of(std::int64_t pass, std::int64_t layer, Stage stage) const {
        return (pass * (layers_ + 1) + layer) * stageCount + static_cast<std::int64_t>(stage);
    }

    std::int64_t layers_;
    std::int64_t pass_ = 0;
    std::int64_t lastLayer_ = -1;
};

}  // namespace corvane
