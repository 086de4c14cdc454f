// The multi-turn driver of stated Qwen4 reference runs: keeps a model state across turns, carries
// each answer's last id into the next turn (closing it with the end-of-turn id when the model did
// not), may force an answer's ids, scores every generated step and counts the bytes each turn read.
// No observer, cancellation or budget checks. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/chat/Qwen4TurnModel.hpp"
#include "qwen4/runner/Qwen4StatedRunReads.hpp"
#include "qwen4/runner/Qwen4StepScore.hpp"
#include "qwen4/state/Qwen4ModelState.hpp"

namespace corvane {

// How a turn ends: "end-of-turn" at the first stop id (else the limit), "fixed-length" only at the
// limit, "forced" after the forced ids (or the limit).
enum class Qwen4StopRule { endOfTurn, fixedLength, forced };
std::string_view rawValue(Qwen4StopRule rule);
// Only the three raw names; Qwen4Error (configuration) otherwise.
Qwen4StopRule qwen4StopRuleFromRaw(std::string_view raw);
void to_json(nlohmann::json& json, Qwen4StopRule rule);
void from_json(const nlohmann::json& json, Qwen4StopRule& rule);

class Qwen4Conversation {
public:
    struct Turn {
        std::int64_t index = 0;
        std::int64_t startPosition = 0;
        std::vector<std::int64_t> inputTokenIDs;
        std::vector<std::int64_t> carriedTokenIDs;
        std::vector<std::int64_t> closingTokenIDs;
        std::optional<std::string> previousAnswerClosedBy;  // "model" or "appended"
        std::optional<std::int64_t> passTokens;
        std::vector<std::int64_t> passes;
        Qwen4StopRule stopRule = Qwen4StopRule::endOfTurn;
        std::string finishReason;  // "eos", "length" or "forced"
        std::vector<std::int64_t> generatedTokenIDs;
        std::optional<std::vector<std::int64_t>> forcedTokenIDs;
        std::optional<std::vector<std::int64_t>> expectedTokenIDs;
        std::optional<bool> matchesExpected;
        std::vector<Qwen4StepScore> steps;
        std::optional<std::int64_t> top1EqualsForcedSteps;
        double prefillSeconds = 0;
        std::vector<double> decodeSeconds;
        Qwen4StatedRun::Reads prefillReads;
        Qwen4StatedRun::Reads decodeReadsPerToken;
        std::int64_t endPosition = 0;

        // carried, closing, then input ids.
        std::vector<std::int64_t> fedTokenIDs() const;
        // The forced ids when present, else the generated ones.
        const std::vector<std::int64_t>& answerTokenIDs() const;
        // Sets the expectation and keeps matchesExpected in step with it.
        void setExpectedTokenIDs(std::optional<std::vector<std::int64_t>> expected);

        friend bool operator==(const Turn&, const Turn&) = default;
    };

    // Qwen4Error (configuration) for a pass size below 1, then for no stop ids.
    Qwen4Conversation(Qwen4TurnModel& model, std::optional<std::int64_t> passTokens,
                      std::vector<std::int64_t> stopTokenIDs);

    std::int64_t endOfTurnTokenID() const { return stopTokenIDs_.front(); }
    const Qwen4ModelState& state() const { return state_; }
    std::optional<std::int64_t> pendingTokenID() const { return pendingTokenID_; }
    const std::vector<std::int64_t>& consumedTokenIDs() const { return consumedTokenIDs_; }
    std::int64_t turnCount() const { return turnCount_; }

    Turn turn(const std::vector<std::int64_t>& input, std::int64_t newTokens, Qwen4StopRule rule,
              std::optional<std::vector<std::int64_t>> forcedTokenIDs = std::nullopt,
              std::optional<std::int64_t> passTokens = std::nullopt);

private:
    Qwen4TurnModel& model_;
    const std::vector<std::int64_t> stopTokenIDs_;
    const std::optional<std::int64_t> passTokens_;
    Qwen4ModelState state_;
    std::vector<std::int64_t> consumedTokenIDs_;
    std::optional<std::int64_t> pendingTokenID_;
    std::int64_t turnCount_ = 0;
};

// Keys are the field names; absent optional fields are left out and required when decoding.
void to_json(nlohmann::json& json, const Qwen4Conversation::Turn& turn);
void from_json(const nlohmann::json& json, Qwen4Conversation::Turn& turn);

}  // namespace corvane
