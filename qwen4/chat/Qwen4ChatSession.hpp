// The model state of one Qwen4 chat conversation with the bookkeeping that lets it grow turn by
// turn: the ids consumed, the last answer's id not yet fed, the turns run, and whether the state
// is consistent. A turn prefills the new ids in passes, then decodes greedily to a stop id or the
// length limit, calling an observer before every pass and step; a caller that runs its own token
// loop opens the turn, decodes one id at a time and ends it. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qwen4/chat/Qwen4TurnModel.hpp"
#include "qwen4/state/Qwen4ModelState.hpp"

namespace corvane {

class Qwen4ChatSession {
public:
    struct Observer {
        std::function<void()> checkpoint;  // before every prefill pass and decode step; may throw
        std::function<void(std::int64_t completed, std::int64_t total)> prefillPass;
        std::function<void(std::int64_t index, std::int64_t tokenID, double seconds)> token;
        // The logits that chose each generated id, before that id's token call.
        std::function<void(std::int64_t index, const std::vector<float>& logits)> logits;
    };

    struct Turn {
        std::int64_t index = 0;
        std::int64_t startPosition = 0;
        std::int64_t endPosition = 0;
        std::vector<std::int64_t> fedTokenIDs;
        std::vector<std::int64_t> passes;
        std::string finishReason;  // "eos" or "length"
        std::vector<std::int64_t> generatedTokenIDs;
        double prefillSeconds = 0;
        std::vector<double> decodeSeconds;
        friend bool operator==(const Turn&, const Turn&) = default;
    };

    // A turn stopped by its observer, or by the model failing in a prefill pass.
    class Stopped : public std::runtime_error {
    public:
        Stopped(std::exception_ptr underlying, std::string description, std::vector<std::int64_t> generated,
                bool prefillCompleted)
            : std::runtime_error(std::move(description)),
              underlying(std::move(underlying)),
              generatedTokenIDs(std::move(generated)),
              prefillCompleted(prefillCompleted) {}
        std::exception_ptr underlying;
        std::vector<std::int64_t> generatedTokenIDs;
        bool prefillCompleted = false;
    };

    struct PassRange {
        std::int64_t begin = 0;
        std::int64_t end = 0;
        friend bool operator==(const PassRange&, const PassRange&) = default;
    };

    // Throws Qwen4Error (configuration) for no stop ids; the model's state errors pass through.
    Qwen4ChatSession(Qwen4TurnModel& model, std::vector<std::int64_t> stopTokenIDs);

    const std::vector<std::int64_t>& stopTokenIDs() const { return stopTokenIDs_; }
    std::int64_t endOfTurnTokenID() const { return stopTokenIDs_.front(); }
    const Qwen4ModelState& state() const { return state_; }
    const std::vector<std::int64_t>& consumedTokenIDs() const { return consumedTokenIDs_; }
    std::optional<std::int64_t> pendingTokenID() const { return pendingTokenID_; }
    std::int64_t turnCount() const { return turnCount_; }
    bool isUsable() const { return isUsable_; }

    // The pending id, then the end-of-turn id unless the pending id is it, then the input.
    std::vector<std::int64_t> fedTokenIDs(const std::vector<std::int64_t>& input) const;
    // consumed + fed + max(1, maximumNewTokens) - 1; Qwen4Error (configuration) past 64 bits.
    std::int64_t positionsReached(const std::vector<std::int64_t>& input, std::int64_t maximumNewTokens) const;
    // The prefill passes over `count` fed ids; a held-back last id gets a pass of its own.
    static std::vector<PassRange> passRanges(std::int64_t count, std::int64_t passSize, bool inOnePass, bool holdsLast);

    bool isStopTokenID(std::int64_t id) const;

    // The whole turn: beginTurn, then decodeNext until a stop id or `maximumNewTokens` ids, then
    // endTurn; the observer hears every pass, step, token and logits.
    Turn turn(Qwen4TurnModel& model, const std::vector<std::int64_t>& input, std::int64_t maximumNewTokens,
              std::int64_t passSize, bool inOnePass, const Observer& observer);

    // Opens a turn and runs its prefill passes, calling the observer's checkpoint before and its
    // prefillPass after each; the last pass's step, whose greedy id is the turn's first generated id.
    // Throws Stopped when the checkpoint or a pass throws (no turn is open then), and Qwen4Error
    // (configuration) for an unusable state, an open turn, or the refusals turn() makes.
    Qwen4Step beginTurn(Qwen4TurnModel& model, const std::vector<std::int64_t>& input, std::int64_t passSize,
                        bool inOnePass, const Observer& observer);
    // Feeds the open turn's last generated id, `last`, and records the id the step chose. A failing
    // step leaves the state unusable and abandons the turn; Qwen4Error (configuration) without an
    // open turn or for a `last` that is not the turn's last id.
    Qwen4Step decodeNext(Qwen4TurnModel& model, std::int64_t last);
    // Closes the open turn (`reason`: "eos" or "length"); its last id is held for the next turn.
    Turn endTurn(std::string reason);
    // Closes the open turn stopped by `error` after its prefill: its last id is held for the next
    // turn and the state stays usable. The Stopped to throw.
    Stopped stopTurn(std::exception_ptr error);
    // Drops the open turn, if any, uncounted and holding no id back (a turn that failed).
    void abandonTurn();
    bool hasOpenTurn() const { return openTurn_.has_value(); }

private:
    void requireTurnCanBegin(const std::vector<std::int64_t>& input, std::int64_t maximumNewTokens,
                             std::int64_t passSize, bool inOnePass) const;
    Turn& requireOpenTurn();
    void closeTurn();

    const std::vector<std::int64_t> stopTokenIDs_;
    Qwen4ModelState state_;
    std::vector<std::int64_t> consumedTokenIDs_;
    std::optional<std::int64_t> pendingTokenID_;
    std::int64_t turnCount_ = 0;
    bool isUsable_ = true;
    std::optional<Turn> openTurn_;
};

}  // namespace corvane
