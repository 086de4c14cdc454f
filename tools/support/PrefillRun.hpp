// One prefill run as the decode benches measure it: the prefill token's seconds, the bytes read up
// to it (dense and expert, from the telemetry that follows it), the run's logits digest (where the
// runner gives one) and its token ids, read from a run session's events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/contract/RunContract.hpp"

namespace corvane::tools {

struct PrefillRun {
    double seconds = 0;
    std::uint64_t bytesRead = 0;
    std::string logitsDigest;
    std::vector<std::int64_t> tokenIDs;
};

// Reads `session` to its end (its payload flow too). Throws what the event stream throws.
inline PrefillRun readPrefillRun(RunSession& session) {
    PrefillRun prefill;
    bool afterPrefill = false;
    while (auto event = session.events.next()) {
        if (const auto* token = event->as<RunEvent::Token>()) {
            afterPrefill = token->token.isPrefillToken;
            if (afterPrefill) prefill.seconds = token->token.secondsSincePreviousToken;
        } else if (const auto* telemetry = event->as<RunEvent::Telemetry>()) {
            if (!afterPrefill) continue;
            const ByteAccounting& bytes = telemetry->telemetry.completedTokenBytes.value_or(ByteAccounting{});
            prefill.bytesRead = bytes.deterministicBytesRead.value_or(0) + bytes.expertBytesRead.value_or(0);
            afterPrefill = false;
        } else if (const auto* finished = event->as<RunEvent::Finished>()) {
            if (finished->summary.logitsDigest) prefill.logitsDigest = finished->summary.logitsDigest->hex;
            prefill.tokenIDs = finished->summary.tokenIDs;
        }
    }
    while (session.payloadFlow && session.payloadFlow->next()) {}
    return prefill;
}

// What shows the prefill's arithmetic unchanged across builds, added to a bench's prefill record:
// the logits digest where the runner gives one, and the ids it chose.
inline void addPrefillOutcome(nlohmann::ordered_json& record, const PrefillRun& prefill) {
    if (!prefill.logitsDigest.empty()) record["logitsDigest"] = prefill.logitsDigest;
    record["tokenIDs"] = prefill.tokenIDs;
}

}  // namespace corvane::tools
