// The rollback checkpoints one Qwen4 pass records for its kept positions (its last min(window, n)
// positions): the DeltaNet state of each layer at each kept position and the per-layer-embedding
// state there, collected while the pass runs and turned into the state's checkpoints at its end.
//
// When every position of the pass is kept, the checkpoint at the pass's start takes each DeltaNet
// layer's state from before the pass: the layer returns states only after positions it processed.
// This holds for a one-position pass too, whose layers return no position states at all; without
// it a rollback to the start would restore no DeltaNet state while caches and the per-layer
// embedding rolled back correctly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "qwen4/state/Qwen4ModelState.hpp"

namespace corvane {

class Qwen4PassCheckpoints {
public:
    // A pass of `tokens` positions (at least 1) from `start`, for a state keeping `rollbackWindow`.
    Qwen4PassCheckpoints(std::int64_t start, std::int64_t tokens, std::int64_t rollbackWindow);

    std::int64_t keep() const { return keep_; }
    std::int64_t firstKept() const { return end_ - keep_; }
    std::int64_t end() const { return end_; }
    // The count of position states to ask a DeltaNet layer for: min(keep + 1, n) over several
    // positions, 0 for one (its state before the pass serves the one kept position).
    std::int64_t gatedDeltaNetKeep() const;

    // A DeltaNet layer at `place` in the state's layers ran the pass from `before` and returned
    // the states after its last positions (oldest first, the last being the pass's end state):
    // each but the last that falls on a kept position is recorded under its position count, and
    // `before` (when present) under the start whenever every position is kept.
    void recordGatedDeltaNet(std::int64_t place, const std::optional<Qwen4GatedDeltaNet::State>& before,
                             const std::vector<Qwen4GatedDeltaNet::State>& positionStates);
    // The per-layer embedding ran the pass's `tokens` from `before` and returned its convolution
    // `window` ([state rows + n, width]); `stateRows` = dilation x (taps - 1). Kept position start + j
    // records the n-gram context advanced by tokens 0 ..< j and window rows j ..< j + stateRows.
    void recordPLE(const Qwen4PLE::State& before, std::span<const std::int64_t> tokens, const tensor::array& window,
                   std::int64_t stateRows);

    // One checkpoint per kept position, ascending: the DeltaNet states recorded there and the
    // per-layer-embedding state recorded there, else `pleBeforePass` (a model without one).
    std::vector<Qwen4ModelState::Checkpoint> checkpoints(const Qwen4PLE::State& pleBeforePass) const;

private:
    std::int64_t start_;
    std::int64_t tokens_;
    std::int64_t end_;
    std::int64_t keep_;
    std::map<std::int64_t, std::map<std::int64_t, Qwen4GatedDeltaNet::State>> gatedDeltaNet_;  // position -> place
    std::map<std::int64_t, Qwen4PLE::State> ple_;
};

}  // namespace corvane
