// A job's progress snapshot from its plan, recorded file states, byte counters and rate fields;
// the network-rate sampler (instantaneous rate over the last interval, smoothed exponentially with
// a 30-second time constant on the monotonic clock); and the closing summary values of a job.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hub/events/DownloadEventHub.hpp"
#include "hub/events/DownloadProgress.hpp"
#include "hub/jobs/DownloadJobState.hpp"

namespace corvane {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct RateFields {
    MonotonicTime lastSampleAt;
    std::uint64_t lastSampleBytes = 0;
    // Exactly 0 means no rate yet.
    double smoothedBytesPerSecond = 0;
    double lastInstantaneous = 0;
    bool operator==(const RateFields&) const = default;
};

inline constexpr double rateTimeConstantSeconds = 30.0;

// One sample at `now` with the job's network total. Nothing changes when no time has passed
// (or the clock went backwards); a total below the last one counts as no bytes.
void sampleRate(RateFields& rate, std::uint64_t networkBytes, MonotonicTime now);

// The snapshot of a job. Files without a state count as pending. The estimated time remaining is
// the bytes still to arrive (remainingBytes: bytes already in part files are on disk) over the
// smoothed rate, when there is one.
DownloadProgress fillProgress(const DownloadJobID& job, const DownloadPlan& plan,
                              const std::map<std::string, FileState>& fileStates, const JobCounters::Reading& counters,
                              const RateFields& rate, SystemTime startedAt, SystemTime now);

// The snapshot of a job the manager does not hold: every figure 0, started now.
DownloadProgress unknownJobProgress(const DownloadJobID& job, SystemTime now);

// The summary of a job whose final check passed, from a fresh snapshot; the evidence is dropped
// when the report is not clean.
DownloadSummary makeDownloadSummary(const DownloadProgress& progress, const DownloadPlan& plan,
                                    const std::string& destinationPath, SystemTime startedAt, SystemTime now,
                                    VerificationReport report, std::vector<ArtifactVerifiedFile> evidence);

}  // namespace corvane
