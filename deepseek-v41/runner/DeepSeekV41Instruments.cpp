/*
 * Writes and reads a run's instrument record as JSON and sums it up in one log line. A single
 * table of keys serves both JSON directions, while the summary picks its fields by hand, so a new
 * field has to be added in both places.
 */
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"

#include "platform/json/StrictReader.hpp"
#include "runners/documents/RecordKeys.hpp"

namespace corvane {

namespace {

const auto& instrumentRecordKeys() {
    using R = DeepSeekV41InstrumentRecord;
    // Built at the first call and then shared.
    static const RecordKeys keys{
        recordKey("trace", &R::trace),
        recordKey("tracePasses", &R::tracePasses),
        recordKey("indexProbe", &R::indexProbe),
        recordKey("indexProbeRows", &R::indexProbeRows),
        recordKey("indexProbeBlocks", &R::indexProbeBlocks),
        recordKey("forcedSelections", &R::forcedSelections),
        recordKey("forcedRows", &R::forcedRows),
        recordKey("forcedRowsDiffering", &R::forcedRowsDiffering),
        recordKey("logitsDump", &R::logitsDump),
        recordKey("profile", &R::profile),
    };
    return keys;
}

}  // namespace

std::string DeepSeekV41InstrumentRecord::summaryLine() const {
    std::vector<std::string> parts;
    // Missing row counts print as 0; with 3 differing rows out of 40 the text reads "3 of 40 rows
    // differed".
    if (forcedSelections) {
        parts.push_back("Top-K forced from " + *forcedSelections + " (" +
                        std::to_string(forcedRowsDiffering.value_or(0)) + " of " +
                        std::to_string(forcedRows.value_or(0)) + " rows differed from the computed one)");
    }
    if (indexProbe) parts.push_back("index probe to " + *indexProbe);
    if (trace) parts.push_back("trace to " + *trace);
    if (logitsDump) parts.push_back("logits to " + *logitsDump);
    if (profile) parts.push_back("profile " + *profile);
    // With no instrument set, the line is just this prefix.
    std::string line = "instruments: ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : "; ") + parts[i];
    return line;
}

void to_json(nlohmann::json& json, const DeepSeekV41InstrumentRecord& record) {
    instrumentRecordKeys().encode(json, record);
}

void from_json(const nlohmann::json& json, DeepSeekV41InstrumentRecord& record) {
    // The record is assigned after decoding succeeds, so a decoding error leaves it unchanged.
    record = instrumentRecordKeys().decode(StrictReader(json));
}

}  // namespace corvane
