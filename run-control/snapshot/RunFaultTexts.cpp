/*
 * Words run faults and expert-cache counts for display. A fault has three texts, all picked by
 * visiting its kind: faultDescription gives the headline, faultExplanation the advice, and
 * faultMessage the exact error the advice refers to. For POSIX storage faults the first two make
 * the same unavailable-volume lookup, so headline and advice switch together. The cache counts are
 * rendered twice, as separate lines and as one sentence, from shared helpers that decide whether
 * the cache is off, unused or has a rate. No state is kept between calls, and a missing or
 * negative cache count is never shown as zero.
 */
#include "run-control/snapshot/RunFaultTexts.hpp"

#include <algorithm>
#include <cctype>

#include "display-text/CVFormat.hpp"
#include "platform/files/KernelText.hpp"
#include "platform/text/NumberText.hpp"
#include "platform/types/Overloaded.hpp"
#include "run-control/snapshot/RunFaultVolume.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

namespace {

std::string thermalName(ThermalStateName state) { return std::string(rawValue(state)); }

std::string bytesPart(const RunFault& fault) {
    // The sign test also protects the cast below: -1 converted to an unsigned 64-bit value would
    // print as more than 18 quintillion bytes.
    if (!fault.bytesReadSoFar || *fault.bytesReadSoFar < 0) return "Byte count not reported";
    return CVFormat::bytes(static_cast<std::uint64_t>(*fault.bytesReadSoFar)) + " read";
}

}  // namespace

std::string faultDescription(const RunFault& fault) {
    return std::visit(
        Overloaded{
            [&](const RunFault::Kind::StoragePOSIX& c) {
                // A found volume replaces the operation's name in the headline; the layer appears
                // either way.
                if (const auto volume = unavailableVolumeName(fault.kind)) {
                    return *volume + " became unavailable at layer " + std::to_string(c.layer) + ".";
                }
                return c.operation + " failed at layer " + std::to_string(c.layer) + ".";
            },
            [](const RunFault::Kind::ShortRead& c) {
                return "Short read \u2014 " + std::to_string(c.actual) + " of " + std::to_string(c.expected) +
                       " bytes.";
            },
            [](const RunFault::Kind::StorageInvalidArgument&) {
                // Spelled out as std::string because std::visit requires one return type from all
                // handlers, and a bare literal would make this one return a pointer.
                return std::string("The storage request was invalid.");
            },
            [](const RunFault::Kind::StorageEnvironmentUnavailable&) {
                return std::string("Storage information became unavailable.");
            },
            [](const RunFault::Kind::BudgetExceeded& c) {
                // The values are unsigned, so a peak of 10 against a declared 12 would wrap to a
                // huge number; the comparison makes it 0.
                const std::uint64_t over = c.peakBytes > c.declaredBytes ? c.peakBytes - c.declaredBytes : 0;
                return "Peak footprint exceeded the stated budget by " + CVFormat::bytes(over) + ".";
            },
            [](const RunFault::Kind::Thermal& c) { return "Thermal state " + thermalName(c.state) + "."; },
            [](const RunFault::Kind::RunnerRefused& c) {
                return "The runner refused this run: " + c.error.description();
            },
        },
        fault.kind.value);
}

namespace {

// A missing byte count passes as nothing read here, although bytesPart words it as not reported.
// Zero bytes with three completed tokens is still progress, so both conditions must hold.
bool showsNoProgress(const RunFault& fault) {
    return (!fault.bytesReadSoFar || *fault.bytesReadSoFar == 0) && fault.tokensCompleted <= 0;
}

}  // namespace

std::string faultExplanation(const RunFault& fault) {
    return std::visit(
        Overloaded{
            [&](const RunFault::Kind::StoragePOSIX&) {
                if (unavailableVolumeName(fault.kind)) {
                    // The singular is used for exactly one: "0 tokens", "1 token", "2 tokens".
                    return bytesPart(fault) + ", " + std::to_string(fault.tokensCompleted) + " token" +
                           (fault.tokensCompleted == 1 ? "" : "s") +
                           " completed. Reconnect the drive and try the turn again \u2014 the budget you stated is "
                           "kept.";
                }
                return std::string(
                    "The storage operation failed. Partial telemetry is kept; the exact POSIX operation, path and "
                    "errno are shown below.");
            },
            [](const RunFault::Kind::ShortRead&) {
                return std::string(
                    "The requested bytes were not all available. Verify the full local model copy before trying "
                    "again; this run cannot safely resume where it stopped.");
            },
            [](const RunFault::Kind::StorageInvalidArgument&) {
                return std::string(
                    "Nothing is inferred or retried with different parameters. The storage layer's exact refusal is "
                    "shown below.");
            },
            [](const RunFault::Kind::StorageEnvironmentUnavailable&) {
                return std::string(
                    "The storage layer could not establish a required environment fact. Partial telemetry is kept "
                    "and the exact error is shown below.");
            },
            [](const RunFault::Kind::BudgetExceeded&) {
                return std::string(
                    "The run completed; the budget did not hold. The number is written to history \u2014 reporting a "
                    "breach honestly beats hiding it.");
            },
            [](const RunFault::Kind::Thermal&) {
                return std::string(
                    "Corvane is not throttling the run \u2014 the device is. Reducing work here would make the "
                    "stated budget a lie about the run.");
            },
            [&](const RunFault::Kind::RunnerRefused&) {
                // "Nothing was read" is true only of a run that read nothing and made no token; a run
                // that failed mid-way says so.
                if (showsNoProgress(fault)) {
                    return std::string("Nothing was read. The configuration was refused before the run started.");
                }
                return std::string(
                    "The run stopped with this error. Partial telemetry is kept and the exact error is shown below.");
            },
        },
        fault.kind.value);
}

// Rebuilds the storage or run error from the fields the fault kept and lets that error type
// describe itself, so the wording stays the same as elsewhere the error is described. The thermal
// state has no such error and is worded here.
std::string faultMessage(const RunFault::Kind& kind) {
    return std::visit(Overloaded{
                          [](const RunFault::Kind::StoragePOSIX& c) {
                              return StorageCoreError::describe(StorageCoreError::Posix{c.operation, c.path, c.code});
                          },
                          [](const RunFault::Kind::ShortRead& c) {
                              return StorageCoreError::describe(
                                  StorageCoreError::ShortTransfer{c.operation, c.path, c.offset, c.expected, c.actual});
                          },
                          [](const RunFault::Kind::StorageInvalidArgument& c) {
                              return StorageCoreError::describe(StorageCoreError::InvalidArgument{c.text});
                          },
                          [](const RunFault::Kind::StorageEnvironmentUnavailable& c) {
                              return StorageCoreError::describe(StorageCoreError::EnvironmentUnavailable{c.text});
                          },
                          [](const RunFault::Kind::BudgetExceeded& c) {
                              return RunError::describe(RunError::BudgetExceeded{c.peakBytes, c.declaredBytes});
                          },
                          [](const RunFault::Kind::Thermal& c) { return "thermalState(" + thermalName(c.state) + ")"; },
                          [](const RunFault::Kind::RunnerRefused& c) { return c.error.description(); },
                      },
                      kind.value);
}

namespace {

// A missing policy does not count as off. Surrounding white space and letter case are ignored, so
// " No-Cache " becomes "no-cache" and is off.
bool policyIsOff(const CacheStrip& cache) {
    if (!cache.policy) return false;
    std::string policy(trimmedWhiteSpace(*cache.policy));
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes.
    std::transform(policy.begin(), policy.end(), policy.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return policy == "none" || policy == "no-cache";
}

// A count that is present and not negative.
std::optional<std::int64_t> reported(const std::optional<std::int64_t>& count) {
    return count && *count >= 0 ? count : std::nullopt;
}

std::string groupedOrDash(const std::optional<std::int64_t>& count) {
    const auto value = reported(count);
    return value ? CVFormat::countFormatter(*value) : std::string(CVFormat::missing);
}

std::string plainOrNotReported(const std::optional<std::int64_t>& count) {
    const auto value = reported(count);
    return value ? std::to_string(*value) : std::string("not reported");
}

// An empty optional does not equal 0, so this is true only when both counts are present and zero;
// missing counts go on to the full report, where they show as missing.
bool noRequestsYet(const CacheStrip& cache) { return cache.hits == 0 && cache.misses == 0; }

}  // namespace

// The rate is reused requests over all requests: 30 hits and 10 misses give 0.75. It is absent
// when the cache is off or either count is missing or negative, so callers must supply their own
// wording for that.
std::optional<double> cacheHitRate(const CacheStrip& cache) {
    if (policyIsOff(cache)) return std::nullopt;
    const auto hits = reported(cache.hits);
    const auto misses = reported(cache.misses);
    if (!hits || !misses) return std::nullopt;
    std::int64_t sum = 0;
    // The addition is checked because signed overflow is undefined, and the sum must be at least
    // 1, which rules out dividing zero by zero.
    if (__builtin_add_overflow(*hits, *misses, &sum) || sum < 1) return std::nullopt;
    return static_cast<double>(*hits) / static_cast<double>(sum);
}

std::vector<std::string> expertCacheLines(const CacheStrip& cache) {
    // Tested before noRequestsYet, or a cache that is off with zero counts would read as one
    // waiting for requests. With the cache off, the misses are worded as loads from storage and no
    // rate is given.
    if (policyIsOff(cache)) {
        const auto misses = reported(cache.misses);
        if (!misses) return {"Off"};
        if (*misses == 0) return {"Off, no storage loads yet"};
        return {"Off, " + CVFormat::countFormatter(*misses) + " loaded from storage"};
    }
    if (noRequestsYet(cache)) return {"No expert requests yet"};
    const auto rate = cacheHitRate(cache);
    // These six entries keep their order and number whatever is missing; an absent value is
    // replaced by the missing sign in its own line.
    return {
        (rate ? CVFormat::percent(*rate, 1) : std::string(CVFormat::missing)) + " hit rate",
        groupedOrDash(cache.hits) + " reused",
        groupedOrDash(cache.misses) + " loaded",
        groupedOrDash(cache.evictions) + " evicted",
        groupedOrDash(cache.rejectedAdmissions) + " not cached",
        groupedOrDash(cache.pinnedExpertCount) + " held",
    };
}

// The sentence form of expertCacheLines, with the same branches in the same order, so a change to
// one usually belongs in the other. Here numbers are not grouped and gaps are spelled out as "not
// reported".
std::string expertCacheText(const CacheStrip& cache) {
    if (policyIsOff(cache)) {
        const auto misses = reported(cache.misses);
        if (!misses) return "off";
        if (*misses == 0) return "off, no storage loads yet";
        return "off, " + std::to_string(*misses) + " loaded from storage";
    }
    if (noRequestsYet(cache)) return "no expert requests yet";
    const auto rate = cacheHitRate(cache);
    return "reuse rate " + (rate ? CVFormat::percent(*rate, 1) : std::string("not reported")) + ", " +
           plainOrNotReported(cache.hits) + " reused, " + plainOrNotReported(cache.misses) + " loaded, " +
           plainOrNotReported(cache.evictions) + " evicted, " + plainOrNotReported(cache.rejectedAdmissions) +
           " not cached, " + plainOrNotReported(cache.pinnedExpertCount) + " held in memory";
}

// Gives three lines, or four when the gap between the top two is known; callers cannot rely on a
// fixed position for the digest except that it is last.
std::vector<std::string> reproducibilityLines(const ReproducibilityFooter& footer) {
    std::vector<std::string> lines{footer.samplingMode, "token " + std::to_string(footer.tokenID)};
    if (footer.top1Top2Gap) lines.push_back("top1\u2212top2 gap " + fixedText(*footer.top1Top2Gap, 4));
    // A 64-character digest becomes its first 8 characters, an ellipsis and its last 5, 14 in all.
    // Below 15 characters cutting would save nothing, so the digest is shown whole; that test also
    // keeps size() - 5 from wrapping on a very short or empty digest.
    const std::string& digest = footer.logitsDigest;
    // Digests are hexadecimal text, so cutting by bytes cuts by characters.
    lines.push_back("logits sha256 " +
                    (digest.size() < 15 ? digest : digest.substr(0, 8) + "\u2026" + digest.substr(digest.size() - 5)));
    return lines;
}

}  // namespace corvane
