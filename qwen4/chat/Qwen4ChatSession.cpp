#include "qwen4/chat/Qwen4ChatSession.hpp"

#include <algorithm>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

namespace {

std::vector<std::int64_t> requireStopIDs(std::vector<std::int64_t> ids) {
    if (ids.empty()) throw Qwen4Error::configuration("a conversation needs an end-of-turn id");
    return ids;
}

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
    auto description = describe(error);
    return Qwen4ChatSession::Stopped(std::move(error), std::move(description), std::move(generated), prefillCompleted);
}

}  // namespace

Qwen4ChatSession::Qwen4ChatSession(Qwen4TurnModel& model, std::vector<std::int64_t> stopTokenIDs)
    : stopTokenIDs_(requireStopIDs(std::move(stopTokenIDs))), state_(model.makeState()) {}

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
    const std::int64_t generated = std::max<std::int64_t>(1, maximumNewTokens) - 1;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(consumed, fed, &sum) || __builtin_add_overflow(sum, generated, &sum)) {
        throw Qwen4Error::configuration("a conversation's positions leave 64 bits");
    }
    return sum;
}

std::vector<Qwen4ChatSession::PassRange> Qwen4ChatSession::passRanges(std::int64_t count, std::int64_t passSize,
                                                                      bool inOnePass, bool holdsLast) {
    std::vector<PassRange> ranges;
    if (count <= 0) return ranges;
    const std::int64_t n = holdsLast ? count - 1 : count;
    const std::int64_t size = inOnePass ? std::max<std::int64_t>(1, n) : passSize;
    if (size < 1) return ranges;
    for (std::int64_t begin = 0; begin < n;) {
        const std::int64_t end = n - begin > size ? begin + size : n;
        ranges.push_back({begin, end});
        begin = end;
    }
    if (holdsLast) ranges.push_back({n, count});
    return ranges;
}

Qwen4ChatSession::Turn Qwen4ChatSession::turn(Qwen4TurnModel& model, const std::vector<std::int64_t>& input,
                                              std::int64_t maximumNewTokens, std::int64_t passSize, bool inOnePass,
                                              const Observer& observer) {
    if (!isUsable_) throw Qwen4Error::configuration("this conversation's state was left part way through a prefill");
    if (input.empty()) throw Qwen4Error::configuration("a turn needs at least one input id");
    if (maximumNewTokens < 1) {
        throw Qwen4Error::configuration("a turn generates at least one id, not " + std::to_string(maximumNewTokens));
    }
    if (!inOnePass && passSize < 1) {
        throw Qwen4Error::configuration("a prefill pass of " + std::to_string(passSize) + " tokens");
    }

    Turn turn;
    turn.index = turnCount_;
    turn.fedTokenIDs = fedTokenIDs(input);
    turn.startPosition = state_.position;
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

    pendingTokenID_.reset();
    std::int64_t current = last->greedyTokenID;
    if (observer.logits) observer.logits(0, last->logits);
    double seconds = turn.prefillSeconds;
    const auto isStop = [this](std::int64_t id) {
        return std::find(stopTokenIDs_.begin(), stopTokenIDs_.end(), id) != stopTokenIDs_.end();
    };
    for (;;) {
        turn.generatedTokenIDs.push_back(current);
        if (observer.token) {
            observer.token(static_cast<std::int64_t>(turn.generatedTokenIDs.size()) - 1, current, seconds);
        }
        if (isStop(current)) {
            turn.finishReason = "eos";
            break;
        }
        if (static_cast<std::int64_t>(turn.generatedTokenIDs.size()) >= maximumNewTokens) {
            turn.finishReason = "length";
            break;
        }
        try {
            if (observer.checkpoint) observer.checkpoint();
        } catch (...) {
            pendingTokenID_ = current;
            ++turnCount_;
            throw stopped(std::current_exception(), turn.generatedTokenIDs, true);
        }
        Qwen4Step step;
        try {
            step = model.decode(current, state_);
        } catch (...) {
            isUsable_ = false;
            throw;
        }
        consumedTokenIDs_.push_back(current);
        turn.decodeSeconds.push_back(step.seconds);
        seconds = step.seconds;
        current = step.greedyTokenID;
        if (observer.logits) observer.logits(static_cast<std::int64_t>(turn.generatedTokenIDs.size()), step.logits);
    }

    pendingTokenID_ = turn.generatedTokenIDs.back();
    ++turnCount_;
    turn.endPosition = state_.position;
    return turn;
}

}  // namespace corvane
