// What a finished or cancelled decode run writes the same way in every family: the fields every run
// document shares (what ran, the handle and ids, the request, the passes from the pass ledger, the
// final telemetry against the budget, the thermal trail), the phased document's run-level fields
// beside them (the publication and source and the pass figures), and the run summary made from the
// document.
// Each family adds its own fields, headline and lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runners/documents/PhasedRunDocument.hpp"
#include "runners/engine/DecodePassLedger.hpp"
#include "runs/contract/RunContract.hpp"
#include "storage/environment/EnvironmentReport.hpp"

namespace corvane {

struct DecodeRunFacts {
    const RunRequest& request;
    RunHandleID handle;
    // The report taken at the run's start; absent: one is taken now.
    const std::optional<EnvironmentReport>& environment;
    std::string sourceRepository;
    std::string sourceRevision;
    const DecodePassLedger& ledger;
    const RunTelemetry& finalTelemetry;
    double wallSeconds = 0;
    bool cancelled = false;
};

// Fills the fields every family's document shares from `facts`, all but the pass figures and the
// peak's source: the handle, the request's prompt ids and the ledger's generated ids, the logits
// digest of the last logits (absent without any), and the budget respected when the final peak is
// not above it.
void fillDecodeRunDocument(DecodeRunDocument& document, const DecodeRunFacts& facts);
// Fills them as fillDecodeRunDocument does, with the publication, the source and the pass figures
// derived from the ledger's passes and ids.
void fillPhasedRunDocument(PhasedRunDocument& document, const DecodeRunFacts& facts);

// The run's summary from its document's shared fields: its ids, times, final telemetry, peak,
// thermal trail, the last logits' digest at the last id's index, and the document's bytes under
// `filename`.
RunSummary decodeRunSummary(const DecodeRunDocument& document, const DecodeRunFacts& facts, ModelID model,
                            std::optional<std::vector<std::uint8_t>> documentBytes, std::string filename);

}  // namespace corvane
