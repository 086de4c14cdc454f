/*
 * Runs chat turns against one growing model state. beginTurn prefills the fed ids and opens a
 * turn, decodeNext extends it by one id at a time, and endTurn or stopTurn closes it; turn()
 * drives that whole sequence. The newest generated id has not yet been fed to the model, so
 * closing a turn keeps it as the pending id and the next turn feeds it first. A usability flag
 * blocks further turns once the state may hold only part of what it was given.
 */
#include "qwen4/chat/Qwen4ChatSession.hpp"

#include <algorithm>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

namespace {

// Runs while the first member is initialised, so an empty list is refused before the model is
// asked for a state, and endOfTurnTokenID can rely on a first element.
std::vector<std::int64_t> requireStopIDs(std::vector<std::int64_t> ids) {
    if (ids.empty()) throw Qwen4Error::configuration("a conversation needs an end-of-turn id");
    return ids;
}

// Rethrowing is the way to reach the message inside an exception_ptr; the pointer must not be
// null.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

Qwen4ChatSession::Stopped stopped(std::exception_ptr error, std::vector<std::int64_t> generated,
                                  bool prefillCompleted) {
    // The text has to be taken before `error` is moved into the result.
    auto description = describe(error);
    return Qwen4ChatSession::Stopped(std::move(error), std::move(description), std::move(generated), prefillCompleted);
}

}  // namespace

Qwen4ChatSession::Qwen4ChatSession(Qwen4TurnModel& model, std::vector<std::int64_t> stopTokenIDs)
    : stopTokenIDs_(requireStopIDs(std::move(stopTokenIDs))), state_(model.makeState()) {}

// With stop ids {7, 9} and input {1, 2}, a pending 5 gives {5, 7, 1, 2}, a pending 7 gives {7, 1,
// 2}, and a pending 9 gives {9, 7, 1, 2}, because only the first stop id counts as the end of turn
// here.
std::vector<std::int64_t> Qwen4ChatSession::fedTokenIDs(const std::vector<std::int64_t>& input) const {
    std::vector<std::int64_t> fed;
    if (pendingTokenID_) {
        fed.push_back(*pendingTokenID_);
        if (*pendingTokenID_ != endOfTurnTokenID()) fed.push_back(endOfTurnTokenID());
    }
    fed.insert(fed.end(), input.begin(), input.end());
    return fed;
}

std::int64_t Qwen4ChatSession::positionsReached(const std::vector<std::int64_t>& input,
                                                std::int64_t maximumNewTokens) const {
    const auto consumed = static_cast<std::int64_t>(consumedTokenIDs_.size());
    const auto fed = static_cast<std::int64_t>(fedTokenIDs(input).size());
    // The last generated id is not fed within its own turn, hence one less. With 100 consumed, 12
    // fed and a limit of 50, the turn reaches 100 + 12 + 49 = 161 positions.
    const std::int64_t generated = std::max<std::int64_t>(1, maximumNewTokens) - 1;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(consumed, fed, &sum) || __builtin_add_overflow(sum, generated, &sum)) {
        throw Qwen4Error::configuration("a conversation's positions leave 64 bits");
    }
    return sum;
}

// Ranges are half-open and cover the ids without gaps. Ten ids with a pass size of 4 and the last
// one held back give [0,4), [4,8), [8,9) and [9,10). A single held-back id gives just [0,1). A
// count or pass size below one gives no ranges, which beginTurn refuses.
std::vector<Qwen4ChatSession::PassRange> Qwen4ChatSession::passRanges(std::int64_t count, std::int64_t passSize,
                                                                      bool inOnePass, bool holdsLast) {
    std::vector<PassRange> ranges;
    if (count <= 0) return ranges;
    const std::int64_t n = holdsLast ? count - 1 : count;
    const std::int64_t size = inOnePass ? std::max<std::int64_t>(1, n) : passSize;
    if (size < 1) return ranges;
    for (std::int64_t begin = 0; begin < n;) {
        // Comparing the remainder with the size avoids an overflow in begin + size when the pass
        // size is very large.
        const std::int64_t end = n - begin > size ? begin + size : n;
        ranges.push_back({begin, end});
        begin = end;
    }
    if (holdsLast) ranges.push_back({n, count});
    return ranges;
}

// Any id in the list ends a turn, not just the first one.
bool Qwen4ChatSession::isStopTokenID(std::int64_t id) const {
    return std::find(stopTokenIDs_.begin(), stopTokenIDs_.end(), id) != stopTokenIDs_.end();
}

Qwen4ChatSession::Turn Qwen4ChatSession::turn(Qwen4TurnModel& model, const std::vector<std::int64_t>& input,
                                              std::int64_t maximumNewTokens, std::int64_t passSize, bool inOnePass,
                                              const Observer& observer) {
    requireTurnCanBegin(input, maximumNewTokens, passSize, inOnePass);
    Qwen4Step step = beginTurn(model, input, passSize, inOnePass, observer);
    try {
        if (observer.logits) observer.logits(0, step.logits);
        double seconds = openTurn_->prefillSeconds;
        // `generated` counts the ids chosen so far, including the one from the prefill. A limit of
        // 3 therefore reports indices 0 to 2 and decodes twice.
        for (std::int64_t generated = 1;; ++generated) {
            const std::int64_t current = openTurn_->generatedTokenIDs.back();
            if (observer.token) observer.token(generated - 1, current, seconds);
            // Tested before the limit, so a stop id that lands exactly on the limit finishes as
            // "eos".
            if (isStopTokenID(current)) return endTurn("eos");
            if (generated >= maximumNewTokens) return endTurn("length");
            try {
                if (observer.checkpoint) observer.checkpoint();
            } catch (...) {
                // stopTurn has already closed the turn when this is thrown, so the abandonTurn in
                // the outer handler finds nothing to drop. The turn is counted and its last id is
                // kept.
                throw stopTurn(std::current_exception());
            }
            step = decodeNext(model, current);
            seconds = step.seconds;
            if (observer.logits) observer.logits(generated, step.logits);
        }
    } catch (...) {
        // Reached with a turn still open when a logits or token callback throws; dropping it keeps
        // the session from refusing later turns as still open.
        abandonTurn();
        throw;
    }
}

void Qwen4ChatSession::requireTurnCanBegin(const std::vector<std::int64_t>& input, std::int64_t maximumNewTokens,
                                           std::int64_t passSize, bool inOnePass) const {
    if (!isUsable_) throw Qwen4Error::configuration("this conversation's state was left part way through a prefill");
    if (openTurn_) {
        throw Qwen4Error::configuration("this conversation's turn " + std::to_string(turnCount_) + " is still open");
    }
    if (input.empty()) throw Qwen4Error::configuration("a turn needs at least one input id");
    if (maximumNewTokens < 1) {
        throw Qwen4Error::configuration("a turn generates at least one id, not " + std::to_string(maximumNewTokens));
    }
    if (!inOnePass && passSize < 1) {
        throw Qwen4Error::configuration("a prefill pass of " + std::to_string(passSize) + " tokens");
    }
}

Qwen4Step Qwen4ChatSession::beginTurn(Qwen4TurnModel& model, const std::vector<std::int64_t>& input,
                                      std::int64_t passSize, bool inOnePass, const Observer& observer) {
    // Callers may open a turn without going through turn(), so the checks run here as well. No
    // length limit is known at this point, and 1 simply satisfies that check.
    requireTurnCanBegin(input, 1, passSize, inOnePass);

    Turn turn;
    turn.index = turnCount_;
    turn.fedTokenIDs = fedTokenIDs(input);
    turn.startPosition = state_.position;
    // Once a turn has been closed, the last fed id gets its own pass; the first turn splits by
    // pass size alone.
    const auto ranges =
        passRanges(static_cast<std::int64_t>(turn.fedTokenIDs.size()), passSize, inOnePass, turnCount_ > 0);
    if (ranges.empty()) throw Qwen4Error::configuration("a turn fed no ids");

    const auto total = static_cast<std::int64_t>(ranges.size());
    std::optional<Qwen4Step> last;
    for (std::int64_t i = 0; i < total; ++i) {
        const auto& range = ranges[static_cast<std::size_t>(i)];
        try {
            if (observer.checkpoint) observer.checkpoint();
        } catch (...) {
            throw stopped(std::current_exception(), {}, false);
        }
        // Cleared before the model touches the state and set again only after the final pass. A
        // checkpoint that throws before the first pass leaves the session usable, but one that
        // throws between passes leaves it unusable, since only part of the fed ids is in the
        // state.
        isUsable_ = false;
        const std::vector<std::int64_t> ids(turn.fedTokenIDs.begin() + range.begin,
                                            turn.fedTokenIDs.begin() + range.end);
        try {
            last = model.prefill(ids, state_, std::nullopt, false);
        } catch (...) {
            throw stopped(std::current_exception(), {}, false);
        }
        consumedTokenIDs_.insert(consumedTokenIDs_.end(), ids.begin(), ids.end());
        if (i + 1 == total) isUsable_ = true;
        turn.passes.push_back(range.end - range.begin);
        if (observer.prefillPass) observer.prefillPass(i + 1, total);
        turn.prefillSeconds += last->seconds;
    }

    // Cleared only now that the pending id has been fed. If the checkpoint before the first pass
    // throws, the id is still held and a new attempt feeds it again.
    pendingTokenID_.reset();
    turn.generatedTokenIDs.push_back(last->greedyTokenID);
    openTurn_ = std::move(turn);
    return *last;
}

Qwen4ChatSession::Turn& Qwen4ChatSession::requireOpenTurn() {
    if (!openTurn_) throw Qwen4Error::configuration("this conversation has no open turn");
    return *openTurn_;
}

Qwen4Step Qwen4ChatSession::decodeNext(Qwen4TurnModel& model, std::int64_t last) {
    // This reference points into openTurn_, so it must not be used after abandonTurn.
    Turn& turn = requireOpenTurn();
    if (last != turn.generatedTokenIDs.back()) {
        throw Qwen4Error::configuration("the open turn's last id is " + std::to_string(turn.generatedTokenIDs.back()) +
                                        ", not " + std::to_string(last));
    }
    Qwen4Step step;
    try {
        step = model.decode(last, state_);
    } catch (...) {
        // A failed step may have changed the state part way, so no later turn may build on it.
        isUsable_ = false;
        abandonTurn();
        throw;
    }
    // Recorded only after the step succeeds, which keeps the consumed ids in line with what the
    // model took in.
    consumedTokenIDs_.push_back(last);
    turn.decodeSeconds.push_back(step.seconds);
    turn.generatedTokenIDs.push_back(step.greedyTokenID);
    return step;
}

void Qwen4ChatSession::abandonTurn() { openTurn_.reset(); }

// Needs an open turn, which both callers check first, and must run before they move the generated
// ids away. The list has at least one id, because beginTurn adds one before opening the turn.
void Qwen4ChatSession::closeTurn() {
    pendingTokenID_ = openTurn_->generatedTokenIDs.back();
    ++turnCount_;
}

Qwen4ChatSession::Turn Qwen4ChatSession::endTurn(std::string reason) {
    requireOpenTurn();
    closeTurn();
    Turn turn = std::move(*openTurn_);
    openTurn_.reset();
    turn.finishReason = std::move(reason);
    turn.endPosition = state_.position;
    return turn;
}

// Returns the exception for the caller to throw. The ids generated so far travel with it, and
// `true` tells the catcher that the prefill had finished.
Qwen4ChatSession::Stopped Qwen4ChatSession::stopTurn(std::exception_ptr error) {
    requireOpenTurn();
    closeTurn();
    std::vector<std::int64_t> generated = std::move(openTurn_->generatedTokenIDs);
    openTurn_.reset();
    return stopped(std::move(error), std::move(generated), true);
}

}  // namespace corvane
