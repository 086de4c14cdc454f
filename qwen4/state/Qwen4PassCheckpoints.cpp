// Recording a pass's checkpoints for DeltaNet layers and the per-layer embedding.
#include "qwen4/state/Qwen4PassCheckpoints.hpp"

#include <algorithm>
#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

// Every refusal here goes through the OperatorInput case, so a caller can tell bad arguments from
// other Qwen4Error cases.
Qwen4Error operatorInputPassCheckpoints(const std::string& message) {
    return Qwen4Error(Qwen4Error::OperatorInput{message});
}

}  // namespace

// Kept positions are the half-open range from firstKept() to end_. A pass of 5 from 100 with
// window 3 gives end_ 105 and keep_ 3, so 102, 103 and 104 are kept; a window of 8 is cut to 5 and
// keeps 100 to 104.
Qwen4PassCheckpoints::Qwen4PassCheckpoints(std::int64_t start, std::int64_t tokens, std::int64_t rollbackWindow)
    : start_(start), tokens_(tokens), end_(0), keep_(std::clamp<std::int64_t>(rollbackWindow, 0, tokens)) {
    // The overflow builtin also stores start + tokens in end_, which is 0 until then, so this
    // condition cannot be dropped as a mere check.
    if (start < 0 || tokens < 1 || __builtin_add_overflow(start, tokens, &end_)) {
        throw operatorInputPassCheckpoints("a pass of " + std::to_string(tokens) + " positions from " +
                                           std::to_string(start));
    }
}

// One state more than keep_ is needed because the newest one belongs to the pass's end, which is
// never a checkpoint. With 5 tokens, keep_ 3 asks for 4 states; keep_ 5 asks for 5, and the start
// is served by the state before the pass.
std::int64_t Qwen4PassCheckpoints::gatedDeltaNetKeep() const { return tokens_ == 1 ? 0 : std::min(keep_ + 1, tokens_); }

void Qwen4PassCheckpoints::recordGatedDeltaNet(std::int64_t place,
                                               const std::optional<Qwen4GatedDeltaNet::State>& before,
                                               const std::vector<Qwen4GatedDeltaNet::State>& positionStates) {
    const auto count = static_cast<std::int64_t>(positionStates.size());
    // More states than tokens would be labelled with positions at or before the start. Fewer are
    // accepted, and the older kept positions then have no entry for this place.
    if (count > tokens_) {
        throw operatorInputPassCheckpoints(std::to_string(count) + " position states for a pass of " +
                                           std::to_string(tokens_));
    }
    // The j-th of the last `count` states follows position end - count + j.
    for (std::int64_t j = 0; j + 1 < count; ++j) {
        // With end_ 105 and 4 states, j = 0, 1, 2 map to 102, 103, 104. The loop bound leaves out
        // the last state, at 105, and runs zero times for an empty vector.
        const std::int64_t position = end_ - count + 1 + j;
        if (position >= firstKept()) {
            gatedDeltaNet_[position].insert_or_assign(place, positionStates[static_cast<std::size_t>(j)]);
        }
    }
    // keep_ equals tokens_ exactly when firstKept() is start_. Without a state before the pass the
    // place is left out of the start's checkpoint, which is how a checkpoint says the layer had
    // none.
    if (keep_ == tokens_ && before) gatedDeltaNet_[start_].insert_or_assign(place, *before);
}

void Qwen4PassCheckpoints::recordPLE(const Qwen4PLE::State& before, std::span<const std::int64_t> tokens,
                                     const tensor::array& window, std::int64_t stateRows) {
    if (static_cast<std::int64_t>(tokens.size()) != tokens_ || window.ndim() != 2 || stateRows < 0 ||
        window.shape(0) != stateRows + tokens_) {
        throw operatorInputPassCheckpoints("the PLE window does not cover the pass");
    }
    // The context length stays fixed: each recorded state holds as many ids as the one before the
    // pass.
    const auto held = before.ngram.ids.size();
    std::vector<std::int64_t> sequence = before.ngram.ids;
    sequence.insert(sequence.end(), tokens.begin(), tokens.end());
    // Starts at tokens_ - keep_, so a pass that keeps nothing records nothing.
    for (std::int64_t j = firstKept() - start_; j < tokens_; ++j) {
        // Nothing has been consumed at the start, so the earlier state is copied whole, including
        // a convolution that may be absent.
        if (j == 0) {
            ple_[start_] = before;
            continue;
        }
        Qwen4PLE::State state;
        const auto last = sequence.begin() + static_cast<std::ptrdiff_t>(held) + j;
        // With ids {1, 2} and tokens {7, 8, 9}, j = 1 takes {2, 7} and j = 2 takes {7, 8}.
        state.ngram.ids.assign(last - static_cast<std::ptrdiff_t>(held), last);
        const int from = static_cast<int>(j), to = static_cast<int>(j + stateRows);
        state.convolution = tensor::contiguous(tensor::slice(window, {from, 0}, {to, window.shape(1)}));
        ple_[start_ + j] = std::move(state);
    }
}

std::vector<Qwen4ModelState::Checkpoint> Qwen4PassCheckpoints::checkpoints(const Qwen4PLE::State& pleBeforePass) const {
    std::vector<Qwen4ModelState::Checkpoint> result;
    for (std::int64_t position = firstKept(); position < end_; ++position) {
        Qwen4ModelState::Checkpoint checkpoint;
        checkpoint.position = position;
        // A lookup by find leaves the maps untouched, and a position without records yields a
        // checkpoint with an empty layer map.
        if (const auto found = gatedDeltaNet_.find(position); found != gatedDeltaNet_.end()) {
            checkpoint.gatedDeltaNet = found->second;
        }
        const auto ple = ple_.find(position);
        checkpoint.ple = ple != ple_.end() ? ple->second : pleBeforePass;
        result.push_back(std::move(checkpoint));
    }
    return result;
}

}  // namespace corvane
