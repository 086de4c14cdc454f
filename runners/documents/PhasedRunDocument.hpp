// A decode run document that also records the publication and source the run read, its decode
// token count, each pass's phase split, whether the byte accounting reported, and the shared
// engine's teardown record; with the pass figures it derives from the pass seconds and ids. The
// DeepSeek families' documents derive from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "platform/json/StrictReader.hpp"
#include "runners/documents/DecodeRunDocument.hpp"
#include "runners/engine/RunTeardown.hpp"

namespace corvane {

struct PhasedRunDocument : DecodeRunDocument {
    std::string publicationRepository;
    std::string publicationRevision;
    std::string sourceRepository;
    std::string sourceRevision;
    std::int64_t decodeTokensCompleted = 0;
    std::optional<DeepSeekV4PhaseMetrics> prefillPhaseMetrics;
    std::vector<DeepSeekV4PhaseMetrics> decodePhaseMetrics;
    bool byteAccountingReported = false;
    // What the run's teardown found and did.
    RunTeardownRecord teardown;

    // The pass figures the document derives from the pass seconds and generated ids: the prefill's
    // seconds, the decode seconds added in order, decode tokens, and tokens per second when two or
    // more ids took a positive decode time.
    void derivePassFigures();

    bool operator==(const PhasedRunDocument&) const = default;
};

// Writes the document's fields into `json` (an object); throws JSONEncodingError naming the first
// non-finite number among them.
void encodePhasedRunDocument(const PhasedRunDocument& document, nlohmann::json& json);
// Reads them back: required keys must be present, optional keys may be missing; throws
// StrictReadError.
void decodePhasedRunDocument(const StrictReader& reader, PhasedRunDocument& document);

}  // namespace corvane
