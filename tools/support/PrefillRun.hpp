// One prefill run as the decode benches measure it: the prefill token's seconds, the bytes read up
// to it (dense and expert, from the telemetry that follows it) and the run's logits digest, read
// from a run session's events.
#pragma once

#include <cstdint>
#include <string>

#include "runs/contract/RunContract.hpp"

namespace corvane::tools {

struct PrefillRun {
    double seconds = 0;
    std::uint64_t bytesRead = 0;
    std::string logitsDigest;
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
        }
    }
    while (session.payloadFlow && session.payloadFlow->next()) {}
    return prefill;
}

}  // namespace corvane::tools
