// The fixed English texts of a halted run's fault card (headline, explanation, exact error), of the
// instrument panel's expert cache strip (as facts or as one line) and of an ended run's
// reproducibility footer. Negative counts are shown as missing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run-control/snapshot/RunSnapshotValues.hpp"

namespace corvane {

// The headline: "<volume> became unavailable at layer <n>.", "Short read — <a> of <e> bytes.", ...
std::string faultDescription(const RunFault& fault);
// What happened and what the user can do.
std::string faultExplanation(const RunFault& fault);
// The exact error: the storage core's or the run error's own text, or "thermalState(<name>)".
std::string faultMessage(const RunFault::Kind& kind);

// hits / (hits + misses); absent for a policy that is off ("none" or "no-cache", trimmed, any
// case), for missing or negative counts, an overflowing sum or no request at all.
std::optional<double> cacheHitRate(const CacheStrip& cache);
// "Off…" or "No expert requests yet" as one line, else six value-and-label lines (grouped counts,
// "—" for a missing value).
std::vector<std::string> expertCacheLines(const CacheStrip& cache);
// The same as one lower-case line with plain counts and "not reported" for a missing value.
std::string expertCacheText(const CacheStrip& cache);

// The sampling mode, "token <id>", the top1−top2 gap to four decimals when known, and the logits
// digest shortened to its first 8 and last 5 characters from 15 characters on.
std::vector<std::string> reproducibilityLines(const ReproducibilityFooter& footer);

}  // namespace corvane
