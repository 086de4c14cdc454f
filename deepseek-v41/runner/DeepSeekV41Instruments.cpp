#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"

#include "deepseek-v41/runner/DeepSeekV41TraceSwitch.hpp"
#include "experts/accounting/EnvironmentSwitch.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "runners/diagnostics/ProcessEnvironment.hpp"
#include "runners/documents/RecordKeys.hpp"

namespace corvane {

namespace {

const auto& instrumentRecordKeys() {
    using R = DeepSeekV41InstrumentRecord;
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

std::optional<std::string> trimmedEnvironmentValue(const DeepSeekV41Environment& environment, std::string_view name) {
    std::optional<std::string> value = environmentSwitch::trimmedValue(environment, name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::int64_t>> integerListFromEnvironment(const DeepSeekV41Environment& environment,
                                                                    std::string_view name) {
    const auto value = trimmedEnvironmentValue(environment, name);
    if (!value) return std::nullopt;
    std::vector<std::int64_t> list;
    std::size_t start = 0;
    while (start <= value->size()) {
        const std::size_t comma = std::min(value->find(',', start), value->size());
        const std::string_view raw = std::string_view(*value).substr(start, comma - start);
        start = comma + 1;
        if (raw.empty()) continue;
        const auto number = DeepSeekV41TraceSwitch::decimalInteger(environmentSwitch::trimmed(raw));
        if (!number) {
            throw DeepSeekV41Error::configuration(std::string(name) + "=" + *value + " is not a list of integers");
        }
        list.push_back(*number);
    }
    return list;
}

std::shared_ptr<DeepSeekV4LogitsDump> logitsDump(DeepSeekV41Instruments instruments,
                                                 DeepSeekV41InstrumentClaims& claims,
                                                 const DeepSeekV41Environment& environment) {
    if (instruments == DeepSeekV41Instruments::off) return nullptr;
    if (environment == processEnvironment()) return sharedLogitsDump(claims);
    return logitsDumpFromEnvironment(environment);
}

std::shared_ptr<DeepSeekV4LogitsDump> logitsDumpFromEnvironment(const DeepSeekV41Environment& environment) {
    const auto path = trimmedEnvironmentValue(environment, DeepSeekV41InstrumentVariables::logitsDump);
    if (!path) return nullptr;
    return DeepSeekV4LogitsDump::create(DeepSeekV41InstrumentVariables::logitsDump, *path, environment);
}

std::shared_ptr<DeepSeekV4LogitsDump> sharedLogitsDump(DeepSeekV41InstrumentClaims& claims) {
    return claims.sharedLogitsDump([] { return logitsDumpFromEnvironment(processEnvironment()); });
}

std::string DeepSeekV41InstrumentRecord::summaryLine() const {
    std::vector<std::string> parts;
    if (forcedSelections) {
        parts.push_back("Top-K forced from " + *forcedSelections + " (" +
                        std::to_string(forcedRowsDiffering.value_or(0)) + " of " +
                        std::to_string(forcedRows.value_or(0)) + " rows differed from the computed one)");
    }
    if (indexProbe) parts.push_back("index probe to " + *indexProbe);
    if (trace) parts.push_back("trace to " + *trace);
    if (logitsDump) parts.push_back("logits to " + *logitsDump);
    if (profile) parts.push_back("profile " + *profile);
    std::string line = "instruments: ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : "; ") + parts[i];
    return line;
}

void to_json(nlohmann::json& json, const DeepSeekV41InstrumentRecord& record) {
    instrumentRecordKeys().encode(json, record);
}

void from_json(const nlohmann::json& json, DeepSeekV41InstrumentRecord& record) {
    record = instrumentRecordKeys().decode(StrictReader(json));
}

}  // namespace corvane
