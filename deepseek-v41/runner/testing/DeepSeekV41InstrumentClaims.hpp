// The V4.1 instruments read from the environment, each opening at most once for its owner: the
// forward trace and the index probe (a claim, once taken, stays taken, also when opening then
// fails) and the logits dump of the process environment (made at first use, then shared). Whoever
// makes the runners owns one claims object and hands it to their factories as the instrument
// opener. Also the reading of the variables' trimmed values and integer lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41InstrumentOpener.hpp"
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "runners/diagnostics/DeepSeekV4LogitsDump.hpp"

namespace corvane {

namespace DeepSeekV41InstrumentVariables {
inline constexpr std::string_view indexProbe = "CORVANE_V41_INDEX_PROBE";
inline constexpr std::string_view indexProbeBlocks = "CORVANE_V41_INDEX_PROBE_BLOCKS";
inline constexpr std::string_view indexProbeRows = "CORVANE_V41_INDEX_PROBE_ROWS";
inline constexpr std::string_view forceSelections = "CORVANE_V41_FORCE_SELECTIONS";
inline constexpr std::string_view logitsDump = "CORVANE_V41_DUMP_LOGITS";
}  // namespace DeepSeekV41InstrumentVariables

class DeepSeekV41InstrumentClaims final : public DeepSeekV41InstrumentOpener {
public:
    // True for the first call only.
    bool claimTrace() { return claim(traceClaimed_); }
    bool claimProbe() { return claim(probeClaimed_); }

    // The dump `make` gives at the first call (under the lock, so concurrent callers wait for it),
    // that same dump, or none, at every later call.
    std::shared_ptr<DeepSeekV4LogitsDump> sharedLogitsDump(
        const std::function<std::shared_ptr<DeepSeekV4LogitsDump>()>& make) {
        const std::lock_guard guard(lock_);
        if (!dumpMade_) {
            dump_ = make();
            dumpMade_ = true;
        }
        return dump_;
    }

    // The forward trace (DeepSeekV41TraceSwitch) and the index probe (instrumentsFromEnvironment)
    // the environment asks for, under these claims; the record names the trace's folder and passes
    // and the probe's fields.
    Opened open(const std::map<std::string, std::string>& metadata, const DeepSeekV41Environment& environment) override;

private:
    bool claim(bool& claimed) {
        const std::lock_guard guard(lock_);
        if (claimed) return false;
        claimed = true;
        return true;
    }

    std::mutex lock_;
    bool traceClaimed_ = false;
    bool probeClaimed_ = false;
    bool dumpMade_ = false;
    std::shared_ptr<DeepSeekV4LogitsDump> dump_;
};

// The entry's value without spaces and tabs at either end; none when absent or then empty.
std::optional<std::string> trimmedEnvironmentValue(const DeepSeekV41Environment& environment, std::string_view name);
// The entry as a list of integers: split at ",", empty pieces dropped, each piece trimmed and a
// decimal integer with an optional sign. None when absent or blank; a bad piece throws
// DeepSeekV41Error configuration "<name>=<value> is not a list of integers".
std::optional<std::vector<std::int64_t>> integerListFromEnvironment(const DeepSeekV41Environment& environment,
                                                                    std::string_view name);

// The logits dump a run writes, or null. With `off` none, and nothing is read, made or printed. With
// `fromEnvironment`: the claims' shared dump when `environment` is this process's environment,
// otherwise one made from `environment`.
std::shared_ptr<DeepSeekV4LogitsDump> logitsDump(DeepSeekV41Instruments instruments,
                                                 DeepSeekV41InstrumentClaims& claims,
                                                 const DeepSeekV41Environment& environment);
// The dump "CORVANE_V41_DUMP_LOGITS" asks for: none when the entry is absent or blank after trimming;
// otherwise the dump over the trimmed value as its folder and the whole environment as its knobs. A
// folder that cannot be made gives none and one line on standard error.
std::shared_ptr<DeepSeekV4LogitsDump> logitsDumpFromEnvironment(const DeepSeekV41Environment& environment);
// The V4.1 dump of this process's environment: made once per claims object, at first use, and
// shared by every run of their owner.
std::shared_ptr<DeepSeekV4LogitsDump> sharedLogitsDump(DeepSeekV41InstrumentClaims& claims);

}  // namespace corvane
