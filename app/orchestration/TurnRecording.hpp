// What a chat turn leaves behind once its run has ended: the reply message (text, failure wording,
// telemetry that a conversation document can always hold) and the run record the model pages show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "conversations/documents/Message.hpp"
#include "conversations/documents/RunRecord.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"

namespace corvane {

// The error and the failure category a reply keeps for the run's final state.
struct TurnOutcomeWording {
    std::optional<std::string> namedError;
    std::optional<MessageFailure> failure;
    bool operator==(const TurnOutcomeWording&) const = default;
};

// The text every cancelled reply keeps as its error.
inline constexpr const char* cancelledReplyError = "cancelled \u2014 stopped at a layer boundary";

// The snapshot's generated text, else the token events' texts joined, a token without text shown as
// "‹<id>›".
std::string turnReplyText(const RunSnapshot& snapshot);

// Halted: the fault's message and category; cancelled: the cancellation wording, stopped; refused:
// the error's description and its category; any other state: neither.
TurnOutcomeWording turnOutcomeWording(const RunSnapshot::State& state);

// The reply's measurements, only when the snapshot holds a summary. Figures JSON cannot hold are
// left out so the conversation still saves: a non-finite rate is absent, a non-finite wall time is
// 0, a phase summary holding a non-finite number is dropped.
std::optional<MessageTelemetry> turnReplyTelemetry(const RunSnapshot& snapshot);

// The reply that ends a turn. A run that ended (finished, cancelled, halted or refused) always
// leaves one, even without text, so the chat never ends on its prompt; a snapshot still live or idle
// leaves one only with text or an error.
std::optional<Message> turnReplyMessage(const RunSnapshot& snapshot, SystemTime now);

// Seconds per decoded token of a run: 1 / rate when the rate is finite and positive, else the wall
// time over the decoded tokens (at least 1); 0 when neither is finite.
double runSecondsPerToken(const RunSummary& summary);

// The record of a run with both a summary and a reproducibility footer; none otherwise.
std::optional<RunRecord> turnRunRecord(const RunSnapshot& snapshot, std::int64_t readAheadDepth, SystemTime now);

}  // namespace corvane
