// Keeps the next decoder layer's dense tensors in flight on the read pipeline while the decode
// thread computes the current one, and hands the staged layer over exactly once: its tensors cut
// in place out of the landed reads. A newer request replaces an older one (whose reads are
// dropped); a layer nobody collects is dropped at the next request or at stop. Every layer whose
// reads all landed counts its bytes staged and, when thrown away here, discarded.
//
// Used from the decode thread; the counters may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "experts/readahead/StagedLayer.hpp"
#include "model-weights/reads/DenseLayerReads.hpp"

namespace corvane {

class DeterministicStager {
public:
    // What waitFor hands back: the staged copy of the layer asked for, if there was one; the
    // bytes of another layer's staging it found and dropped; how long it waited.
    struct Collected {
        std::unique_ptr<StagedLayer> layer;
        std::uint64_t discardedBytes = 0;
        double waitSeconds = 0;
    };

    struct Counters {
        std::uint64_t stagedBytes = 0;
        std::uint64_t peakStagedBytes = 0;
        std::uint64_t discardedBytes = 0;
        std::uint64_t completedBytes = 0;  // always 0: a layer counts as staged when it is collected
        double stageReadSeconds = 0;       // the staged layers' reads at the device
        std::int64_t errorCount = 0;
        std::optional<std::string> firstError;
        bool accountingOverflowed = false;
    };

    DeterministicStager() = default;
    ~DeterministicStager() { stop(); }
    DeterministicStager(const DeterministicStager&) = delete;
    DeterministicStager& operator=(const DeterministicStager&) = delete;

    // Stages `layer` from `reads` (already submitted as read-ahead), replacing the layer staged so
    // far, which is dropped. Does nothing after stop.
    void enqueue(std::int64_t layer, std::unique_ptr<DenseLayerReads> reads);
    // Collects the staged layer, waiting for its reads when it is `layer`: its tensors, each
    // borrowing its read's buffer. A failed read of it is thrown, once. A staging of another layer
    // is dropped.
    Collected waitFor(std::int64_t layer);
    // Drops what is staged; later requests are ignored. Calling it again does nothing.
    void stop();

    Counters counters() const;

private:
    // Drops the staging, counting its bytes staged and discarded when its reads all landed.
    void drop(const std::string& reason);
    void addBytes(std::uint64_t& counter, std::uint64_t amount);

    mutable std::mutex lock_;  // guards the counters and the staged layer
    std::optional<std::int64_t> layer_;
    std::unique_ptr<DenseLayerReads> reads_;
    bool finished_ = false;
    Counters counters_;
};

}  // namespace corvane
