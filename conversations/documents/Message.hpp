// One message of a chat: a prompt or a reply, with the reply's run measurements (telemetry), its
// worded error and the failure category that selects the remedy the chat screen offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/json/DateText.hpp"
#include "platform/text/Uuid.hpp"
#include "runs/contract/RunPhaseSummary.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {

// Why a reply failed or stopped; its raw value is the case name.
enum class MessageFailure {
    stopped,
    interrupted,
    retryAfterStorageReturns,
    verifyModelFiles,
    reviewModel,
    adjustChatSettings,
    informational,
    unknown,
};

std::string_view rawValue(MessageFailure failure);
std::optional<MessageFailure> messageFailureFromRawValue(std::string_view text);

// What the run behind a reply measured.
struct MessageTelemetry {
    std::optional<ModelID> model;
    double wallSeconds = 0;
    std::optional<double> tokensPerSecond;
    std::optional<std::uint64_t> bytesPerToken;
    std::uint64_t peakFootprintBytes = 0;
    std::uint64_t declaredBudgetBytes = 0;
    bool budgetRespected = false;
    std::optional<std::string> logitsDigest;
    // "nominal", "fair", "serious", "critical" or "unknown".
    std::optional<std::string> thermalState;
    std::optional<std::vector<RunPhaseSummary>> phases;
    std::optional<RunPhaseSummary> prefillPhase;
    std::optional<RunPhaseSummary> decodePhaseAggregate;

    // Bytes read per decoded token from a run's final telemetry and its generated token count;
    // absent when the run did not account its bytes or decoded no token.
    static std::optional<std::uint64_t> bytesPerTokenFrom(const RunTelemetry& telemetry,
                                                          std::int64_t generatedTokenCount);

    // The reply's telemetry strip: wall time, rate (when known), bytes per token (when known) and
    // "peak <footprint> of <budget>".
    std::vector<std::string> stripSegments() const;
    // "took <time>, peak footprint <bytes> against a stated <bytes>, budget respected|exceeded".
    std::string summarySentence() const;

    bool operator==(const MessageTelemetry&) const = default;
};

struct Message {
    enum class Role { user, assistant };

    Uuid id;
    Role role = Role::user;
    std::string text;
    SystemTime createdAt;
    std::optional<MessageTelemetry> telemetry;
    std::optional<std::string> namedError;
    std::optional<MessageFailure> failure;
    std::vector<std::int64_t> tokenIDs;

    bool operator==(const Message&) const = default;
};

std::string_view rawValue(Message::Role role);
std::optional<Message::Role> messageRoleFromRawValue(std::string_view text);

}  // namespace corvane
