/*
 * Turns environment variables into a run's optional instruments: a forward trace, an index probe
 * and a logits dump. The first two are opened together under this object's claims and returned
 * with a callback that fills the run's record. The logits dump takes a separate route, shared
 * through the claims for the process environment and created directly for a different one. The two
 * parsing helpers in between also serve the probe's factory.
 */
#include "deepseek-v41/runner/testing/DeepSeekV41InstrumentClaims.hpp"

#include <algorithm>

#include "deepseek-v41/runner/testing/DeepSeekV41IndexProbe.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41TraceSwitch.hpp"
#include "experts/accounting/EnvironmentSwitch.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runners/diagnostics/ProcessEnvironment.hpp"

namespace corvane {

DeepSeekV41InstrumentOpener::Opened DeepSeekV41InstrumentClaims::open(
    const std::map<std::string, std::string>& metadata, const DeepSeekV41Environment& environment) {
    std::shared_ptr<DeepSeekV41TraceWriter> trace =
        DeepSeekV41TraceSwitch::openForwardTraceIfRequested(*this, metadata, environment);
    std::shared_ptr<DeepSeekV41IndexProbe> probe = instrumentsFromEnvironment(*this, environment);
    Opened opened{trace, probe, {}};
    if (trace || probe) {
        // The callback holds its own shared pointers, so it keeps both instruments alive, and it
        // reads their counts when called; call it after the run for final figures. With neither
        // instrument, record keeps its default value.
        opened.record = [trace, probe](DeepSeekV41InstrumentRecord& record) {
            if (trace) {
                record.trace = trace->directory();
                record.tracePasses = trace->tensorPasses();
            }
            if (probe) probe->record(record);
        };
    }
    return opened;
}

std::optional<std::string> trimmedEnvironmentValue(const DeepSeekV41Environment& environment, std::string_view name) {
    std::optional<std::string> value = environmentSwitch::trimmedValue(environment, name);
    // A blank value counts as unset, so callers need to test only for absence.
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::int64_t>> integerListFromEnvironment(const DeepSeekV41Environment& environment,
                                                                    std::string_view name) {
    const auto value = trimmedEnvironmentValue(environment, name);
    if (!value) return std::nullopt;
    std::vector<std::int64_t> list;
    std::size_t start = 0;
    // A missing comma is clamped to the end of the text, and stepping one past it ends the loop.
    // Empty items are skipped: "3,7,,9," gives 3, 7, 9. One item that is not an integer refuses
    // the whole list.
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
    // An environment that differs from the process's gets a dump of its own and leaves the shared
    // one untouched.
    if (environment == processEnvironment()) return sharedLogitsDump(claims);
    return logitsDumpFromEnvironment(environment);
}

std::shared_ptr<DeepSeekV4LogitsDump> logitsDumpFromEnvironment(const DeepSeekV41Environment& environment) {
    const auto path = trimmedEnvironmentValue(environment, DeepSeekV41InstrumentVariables::logitsDump);
    if (!path) return nullptr;
    return DeepSeekV4LogitsDump::create(DeepSeekV41InstrumentVariables::logitsDump, *path, environment);
}

std::shared_ptr<DeepSeekV4LogitsDump> sharedLogitsDump(DeepSeekV41InstrumentClaims& claims) {
    // The factory reads the process environment itself and captures nothing, so the shared dump
    // does not depend on which caller asks first.
    return claims.sharedLogitsDump([] { return logitsDumpFromEnvironment(processEnvironment()); });
}

}  // namespace corvane
