/*
 * Runs the turns of a multi-turn conversation over one Qwen4ModelState that grows from turn to
 * turn. A turn checks its arguments, prefills what the last answer left over plus the new input,
 * then alternates between scoring the step at hand and decoding the chosen id until a stop rule or
 * the limit ends it. The id chosen last is not fed in its own turn: it waits in pendingTokenID_
 * and leads the next turn's prefill. The state, the consumed ids and the turn count advance
 * together, so turns must follow one another on the same object. The rest converts stop rules and
 * turns to and from JSON.
 */
#include "qwen4/chat/Qwen4Conversation.hpp"

#include "runners/documents/RawValueNames.hpp"
#include "runners/documents/RecordKeys.hpp"

#include <algorithm>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

// These strings are both written and accepted by the JSON functions below, so renaming one makes
// turns saved under the old name undecodable.
constexpr auto stopRuleNames = rawValueNames<Qwen4StopRule>({{Qwen4StopRule::endOfTurn, "end-of-turn"},
                                                             {Qwen4StopRule::fixedLength, "fixed-length"},
                                                             {Qwen4StopRule::forced, "forced"}});

std::string_view rawValue(Qwen4StopRule rule) { return stopRuleNames.name(rule); }

Qwen4StopRule qwen4StopRuleFromRaw(std::string_view raw) {
    if (const auto rule = stopRuleNames.value(raw)) return *rule;
    throw Qwen4Error::configuration("'" + std::string(raw) + "' is not a stop rule");
}

void to_json(nlohmann::json& json, Qwen4StopRule rule) { json = std::string(rawValue(rule)); }

void from_json(const nlohmann::json& json, Qwen4StopRule& rule) {
    // get_ref throws the JSON library's own type error when the value is not a string, so a
    // Qwen4Error here means a string that names no rule.
    rule = qwen4StopRuleFromRaw(json.get_ref<const std::string&>());
}

namespace {

// Called while stopTokenIDs_ is initialized, which comes before state_ in the class, so bad
// arguments throw before the model is asked for a state. Keep that member order.
std::vector<std::int64_t> requireStopIDsConversation(std::optional<std::int64_t> passTokens,
                                                     std::vector<std::int64_t> ids) {
    if (passTokens && *passTokens < 1) {
        throw Qwen4Error::configuration("a prefill pass of " + std::to_string(*passTokens) + " tokens");
    }
    if (ids.empty()) throw Qwen4Error::configuration("a conversation needs an end-of-turn id");
    return ids;
}

}  // namespace

std::vector<std::int64_t> Qwen4Conversation::Turn::fedTokenIDs() const {
    std::vector<std::int64_t> fed = carriedTokenIDs;
    fed.insert(fed.end(), closingTokenIDs.begin(), closingTokenIDs.end());
    fed.insert(fed.end(), inputTokenIDs.begin(), inputTokenIDs.end());
    return fed;
}

const std::vector<std::int64_t>& Qwen4Conversation::Turn::answerTokenIDs() const {
    return forcedTokenIDs ? *forcedTokenIDs : generatedTokenIDs;
}

// The comparison is with the greedy ids, not with answerTokenIDs(): in a forced turn it tells
// whether the model would have picked the expected ids itself. Without an expectation the result
// is absent rather than false.
void Qwen4Conversation::Turn::setExpectedTokenIDs(std::optional<std::vector<std::int64_t>> expected) {
    expectedTokenIDs = std::move(expected);
    matchesExpected = expectedTokenIDs ? std::optional<bool>(*expectedTokenIDs == generatedTokenIDs) : std::nullopt;
}

Qwen4Conversation::Qwen4Conversation(Qwen4TurnModel& model, std::optional<std::int64_t> passTokens,
                                     std::vector<std::int64_t> stopTokenIDs)
    : model_(model),
      stopTokenIDs_(requireStopIDsConversation(passTokens, std::move(stopTokenIDs))),
      passTokens_(passTokens),
      state_(model.makeState()) {}

// The argument checks come before the first call to the model and the first change to a member, so
// a refused turn leaves the conversation as it was.
Qwen4Conversation::Turn Qwen4Conversation::turn(const std::vector<std::int64_t>& input, std::int64_t newTokens,
                                                Qwen4StopRule rule, std::optional<std::vector<std::int64_t>> forced,
                                                std::optional<std::int64_t> passTokens) {
    if (input.empty()) throw Qwen4Error::configuration("a turn needs at least one input id");
    if (newTokens < 1) {
        throw Qwen4Error::configuration("a turn generates at least one id, not " + std::to_string(newTokens));
    }
    if (forced && forced->empty()) throw Qwen4Error::configuration("a forced turn needs at least one forced id");
    if (!forced && rule == Qwen4StopRule::forced) throw Qwen4Error::configuration("a forced turn needs its forced ids");
    if (passTokens && *passTokens < 1) {
        throw Qwen4Error::configuration("a prefill pass of " + std::to_string(*passTokens) + " tokens");
    }

    Turn turn;
    turn.index = turnCount_;
    turn.startPosition = state_.position;
    turn.inputTokenIDs = input;
    // Forced ids override the rule passed in: with endOfTurn and forced ids the turn is a forced
    // one and does not end at a stop id.
    turn.stopRule = forced ? Qwen4StopRule::forced : rule;
    turn.passTokens = passTokens ? passTokens : passTokens_;
    turn.forcedTokenIDs = forced;
    if (pendingTokenID_) {
        turn.carriedTokenIDs = {*pendingTokenID_};
        // Only the first stop id counts as closing the answer. With stop ids {248046, 248044}, a
        // pending 248046 is carried alone, while a pending 248044, or an ordinary id left by the
        // limit, is followed by an added 248046.
        if (*pendingTokenID_ == endOfTurnTokenID()) {
            turn.previousAnswerClosedBy = "model";
        } else {
            turn.closingTokenIDs = {endOfTurnTokenID()};
            turn.previousAnswerClosedBy = "appended";
        }
    }

    // The model's totals run on across turns, so the turn's own share is found from three
    // snapshots: here, after the prefill and at the end.
    const auto baseline = model_.readTotals();
    const auto fed = turn.fedTokenIDs();
    // From the second turn on the model is asked to run the last fed id in a pass of its own.
    Qwen4Step step = model_.prefill(fed, state_, turn.passTokens, turnCount_ > 0);
    pendingTokenID_.reset();
    consumedTokenIDs_.insert(consumedTokenIDs_.end(), fed.begin(), fed.end());
    const auto afterPrefill = model_.readTotals();
    turn.passes = step.passes;
    turn.prefillSeconds = step.seconds;

    const bool isForced = turn.stopRule == Qwen4StopRule::forced;
    // For a forced turn the smaller count wins: 5 new tokens with 3 forced ids gives 3 steps. This
    // also keeps the index k into the forced ids in range.
    const std::int64_t limit =
        isForced ? std::min<std::int64_t>(newTokens, static_cast<std::int64_t>(forced->size())) : newTokens;
    turn.finishReason = isForced ? "forced" : "length";
    const auto isStop = [this](std::int64_t id) {
        return std::find(stopTokenIDs_.begin(), stopTokenIDs_.end(), id) != stopTokenIDs_.end();
    };
    std::int64_t topEqualsForced = 0;
    std::int64_t toFeed = 0;
    // Step k scores logits that are already there, the first ones coming from the prefill, so a
    // limit of 3 takes two decodes and leaves the third id unfed.
    for (std::int64_t k = 0;; ++k) {
        const std::optional<std::int64_t> forcedID =
            isForced ? std::optional<std::int64_t>((*forced)[static_cast<std::size_t>(k)]) : std::nullopt;
        // A forced id replaces the greedy one as the next input, yet generatedTokenIDs still
        // records the greedy id, so the two lists can be compared step by step.
        toFeed = forcedID ? *forcedID : step.greedyTokenID;
        auto score =
            Qwen4StepScore::make(k, step.logits, model_.activationDType(), step.greedyTokenID, toFeed, forcedID);
        if (score.top1IsForced.value_or(false)) ++topEqualsForced;
        turn.steps.push_back(std::move(score));
        turn.generatedTokenIDs.push_back(step.greedyTokenID);
        // Tested before the limit, so a stop id on the last allowed step still gives "eos". The
        // stop id has already been recorded among the generated ids.
        if (turn.stopRule == Qwen4StopRule::endOfTurn && isStop(toFeed)) {
            turn.finishReason = "eos";
            break;
        }
        if (k + 1 >= limit) break;
        step = model_.decode(toFeed, state_);
        consumedTokenIDs_.push_back(toFeed);
        turn.decodeSeconds.push_back(step.seconds);
    }

    // This id is in neither state_ nor consumedTokenIDs_ yet; the next turn's prefill adds it to
    // both.
    pendingTokenID_ = toFeed;
    const auto atEnd = model_.readTotals();
    ++turnCount_;
    turn.prefillReads = readsBetween(baseline, afterPrefill);
    // The divisor is the number of decodes, not of generated ids, because the prefill gave the
    // first id. A turn of one id has no decodes, and readsPer then divides by 1.
    turn.decodeReadsPerToken =
        readsPer(readsBetween(afterPrefill, atEnd), static_cast<std::int64_t>(turn.decodeSeconds.size()));
    if (isForced) turn.top1EqualsForcedSteps = topEqualsForced;
    turn.endPosition = state_.position;
    return turn;
}

namespace {

// One table serves encoding and decoding, so both directions use the same keys. A Turn field
// reaches the JSON only through an entry here. The table is built once, on the first call.
const auto& turnKeys() {
    static const RecordKeys keys{
        recordKey("index", &Qwen4Conversation::Turn::index),
        recordKey("startPosition", &Qwen4Conversation::Turn::startPosition),
        recordKey("inputTokenIDs", &Qwen4Conversation::Turn::inputTokenIDs),
        recordKey("carriedTokenIDs", &Qwen4Conversation::Turn::carriedTokenIDs),
        recordKey("closingTokenIDs", &Qwen4Conversation::Turn::closingTokenIDs),
        recordKey("previousAnswerClosedBy", &Qwen4Conversation::Turn::previousAnswerClosedBy),
        recordKey("passTokens", &Qwen4Conversation::Turn::passTokens),
        recordKey("passes", &Qwen4Conversation::Turn::passes),
        recordKey("stopRule", &Qwen4Conversation::Turn::stopRule),
        recordKey("finishReason", &Qwen4Conversation::Turn::finishReason),
        recordKey("generatedTokenIDs", &Qwen4Conversation::Turn::generatedTokenIDs),
        recordKey("forcedTokenIDs", &Qwen4Conversation::Turn::forcedTokenIDs),
        recordKey("expectedTokenIDs", &Qwen4Conversation::Turn::expectedTokenIDs),
        recordKey("matchesExpected", &Qwen4Conversation::Turn::matchesExpected),
        recordKey("steps", &Qwen4Conversation::Turn::steps),
        recordKey("top1EqualsForcedSteps", &Qwen4Conversation::Turn::top1EqualsForcedSteps),
        recordKey("prefillSeconds", &Qwen4Conversation::Turn::prefillSeconds),
        recordKey("decodeSeconds", &Qwen4Conversation::Turn::decodeSeconds),
        recordKey("prefillReads", &Qwen4Conversation::Turn::prefillReads),
        recordKey("decodeReadsPerToken", &Qwen4Conversation::Turn::decodeReadsPerToken),
        recordKey("endPosition", &Qwen4Conversation::Turn::endPosition),
    };
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Qwen4Conversation::Turn& turn) { turnKeys().encode(json, turn); }

void from_json(const nlohmann::json& json, Qwen4Conversation::Turn& turn) {
    // Counts, positions and ids are whole numbers in range: -1 or 1.5 is refused, never wrapped or cut.
    turn = turnKeys().decode(StrictReader(json));
}

}  // namespace corvane
