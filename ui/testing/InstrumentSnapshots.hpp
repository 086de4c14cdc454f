// Seeded run snapshots for the instrument panel's tests and screenshots: every field set, 0 to 120
// flow samples, and the named moments of a run (preparing, prefill, decode, finished, ...).
#pragma once

#include <cstdint>
#include <optional>

#include "run-control/snapshot/RunSnapshot.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane {

struct InstrumentSnapshots {
    // A decoding run with every field set from `seed`: 61 ladder cells, `flowSamples` readings,
    // stalls, cache, read-ahead, pass summaries and a thermal trail.
    static RunSnapshot seeded(std::uint64_t seed, std::size_t flowSamples = 40);
    // The moments a run passes through, built from the seeded run.
    static RunSnapshot idle();
    static RunSnapshot awaitingAcceptance();
    static RunSnapshot notAccepted();
    static RunSnapshot prefill(std::uint64_t seed);
    static RunSnapshot decode(std::uint64_t seed);
    static RunSnapshot finished(std::uint64_t seed);
    // Accepted and running, before the first telemetry.
    static RunSnapshot acceptedWithoutTelemetry();
    // A telemetry sample of a footprint, peak and budget, with an entry footprint and terminal or not.
    static RunTelemetry footprint(std::uint64_t footprint, std::uint64_t peak, std::uint64_t budget,
                                  std::optional<std::uint64_t> entry, bool terminal);
    // A record file's path that exists for the test (none is written here).
    static RunRecordFile record(std::string path, bool containsTokenIDs);
};

}  // namespace corvane
