// The fields every DeepSeek family's decode run document carries: those of every decode run
// document, and the handle as text, the publication and source, the prompt and generated ids, the
// passes' phase split, the byte accounting's report, the peak's source and the teardown; with the
// coders a family's document calls for them. A family's document derives from it, adds its own
// fields, and writes and reads them beside these under the same keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "platform/json/StrictReader.hpp"
#include "runners/documents/DecodeRunFields.hpp"
#include "runners/engine/RunTeardown.hpp"

namespace corvane {

struct DecodeRunDocument : DecodeRunFields {
    std::string handle;
    std::string publicationRepository;
    std::string publicationRevision;
    std::string sourceRepository;
    std::string sourceRevision;
    std::vector<std::int64_t> promptTokenIDs;
    std::vector<std::int64_t> generatedTokenIDs;
    std::int64_t decodeTokensCompleted = 0;
    std::optional<DeepSeekV4PhaseMetrics> prefillPhaseMetrics;
    std::vector<DeepSeekV4PhaseMetrics> decodePhaseMetrics;
    bool byteAccountingReported = false;
    // Where the peak came from ("VmHWM" or "sampled"); absent in documents written before the peak
    // named its source.
    std::optional<std::string> peakFootprintSource;
    // What the run's teardown found and did.
    RunTeardownRecord teardown;

    // The pass figures the document derives from the pass seconds and generated ids: the prefill's
    // seconds, the decode seconds added in order, decode tokens, and tokens per second when two or
    // more ids took a positive decode time.
    void derivePassFigures();

    bool operator==(const DecodeRunDocument&) const = default;
};

// Writes the shared fields into `json` (an object); throws JSONEncodingError naming the first
// non-finite number among them.
void encodeDecodeRunDocument(const DecodeRunDocument& document, nlohmann::json& json);
// Reads the shared fields: required keys must be present, optional keys may be missing; throws
// StrictReadError.
void decodeDecodeRunDocument(const StrictReader& reader, DecodeRunDocument& document);
// Throws JSONEncodingError when any number of a whole document, nested coders' values included,
// is not finite.
void requireFiniteRunDocument(const nlohmann::json& json);
// A whole document's bytes (pretty-printed, keys sorted), or absent when `encode` finds a number
// that is not finite.
std::optional<std::vector<std::uint8_t>> decodeRunDocumentBytes(const std::function<nlohmann::json()>& encode);

}  // namespace corvane
