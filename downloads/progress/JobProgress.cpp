/*
 * Derives a job's progress figures and closing summary purely from the values and clock readings
 * it is given. sampleRate updates the caller's RateFields, fillProgress copies those rates into a
 * snapshot beside totals counted from the file states, and makeDownloadSummary reduces such a
 * snapshot to final figures. Rates are measured on the monotonic clock, but elapsed times use the
 * system clock, which can be set back, so they are held at zero or above.
 */
#include "downloads/progress/JobProgress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace corvane {

namespace {

double secondsBetween(SystemTime from, SystemTime to) { return std::chrono::duration<double>(to - from).count(); }

}  // namespace

void sampleRate(RateFields& rate, std::uint64_t networkBytes, MonotonicTime now) {
    const double dt = std::chrono::duration<double>(now - rate.lastSampleAt).count();
    // Guards the division below. No field has changed yet, so these bytes are counted by the next
    // sample that has a positive interval.
    if (!(dt > 0)) return;
    // Without the comparison the unsigned subtraction would wrap to an enormous rate. The lower
    // total is still stored below, so the next sample counts from there.
    const std::uint64_t delta = networkBytes >= rate.lastSampleBytes ? networkBytes - rate.lastSampleBytes : 0;
    const double instantaneous = static_cast<double>(delta) / dt;
    // The weight grows with the interval, so uneven sampling still smooths over the same time
    // span: 3 seconds gives about 0.10, 30 seconds about 0.63.
    const double alpha = 1.0 - std::exp(-dt / rateTimeConstantSeconds);
    const double previous = rate.smoothedBytesPerSecond;
    // The first rate is taken whole, not averaged up from zero. Later, a previous 100 and a new
    // 200 after 30 seconds give about 163.
    rate.smoothedBytesPerSecond = previous == 0 ? instantaneous : previous + alpha * (instantaneous - previous);
    rate.lastSampleAt = now;
    rate.lastSampleBytes = networkBytes;
    rate.lastInstantaneous = instantaneous;
}

DownloadProgress fillProgress(const DownloadJobID& job, const DownloadPlan& plan,
                              const std::map<std::string, FileState>& fileStates, const JobCounters::Reading& counters,
                              const RateFields& rate, SystemTime startedAt, SystemTime now) {
    DownloadProgress progress;
    progress.job = job;
    for (const auto& file : plan.files) {
        const auto found = fileStates.find(file.path);
        const FileState state = found == fileStates.end() ? FileState{FileState::Pending{}} : found->second;
        const std::uint64_t size = file.sizeBytes;
        if (std::holds_alternative<FileState::Verified>(state.value)) {
            // Verified and fetched files count with their planned size and add nothing to the
            // remaining bytes.
            progress.verifiedBytes += size;
            ++progress.filesVerified;
        } else if (std::holds_alternative<FileState::Fetched>(state.value)) {
            progress.fetchedUnverifiedBytes += size;
            ++progress.filesFetchedUnverified;
        } else if (const auto* partial = std::get_if<FileState::Partial>(&state.value)) {
            // The clamp also keeps the subtraction below from wrapping. For a planned 100, a
            // partial 40 leaves 60 remaining, and a partial 130 leaves 0.
            const std::uint64_t inFlight = std::min(size, partial->bytes);
            progress.inFlightBytes += inFlight;
            progress.remainingBytes += size - inFlight;
        } else if (std::holds_alternative<FileState::Failed>(state.value)) {
            // A failed file counts as wholly outstanding, since its state is not read for bytes
            // already on disk.
            progress.remainingBytes += size;
            ++progress.filesFailed;
        } else {
            progress.remainingBytes += size;
        }
    }
    progress.planTotalBytes = plan.totalBytes();
    progress.filesTotal = static_cast<std::int64_t>(plan.files.size());
    progress.networkBytes = counters.network;
    progress.wastedBytes = counters.wasted;
    progress.instantaneousBytesPerSecond = rate.lastInstantaneous;
    progress.smoothedBytesPerSecond = rate.smoothedBytesPerSecond;
    // With no rate the estimate is left unset, which also avoids dividing by zero. 6000 remaining
    // bytes at 200 per second give 30 seconds.
    if (rate.smoothedBytesPerSecond > 0) {
        progress.estimatedTimeRemaining = static_cast<double>(progress.remainingBytes) / rate.smoothedBytesPerSecond;
    }
    progress.startedAt = startedAt;
    progress.elapsed = std::max(0.0, secondsBetween(startedAt, now));
    return progress;
}

DownloadProgress unknownJobProgress(const DownloadJobID& job, SystemTime now) {
    DownloadProgress progress;
    progress.job = job;
    progress.startedAt = now;
    return progress;
}

DownloadSummary makeDownloadSummary(const DownloadProgress& progress, const DownloadPlan& plan,
                                    const std::string& destinationPath, SystemTime startedAt, SystemTime now,
                                    VerificationReport report, std::vector<ArtifactVerifiedFile> evidence) {
    std::uint64_t written = 0;
    if (__builtin_add_overflow(progress.verifiedBytes, progress.fetchedUnverifiedBytes, &written)) {
        written = std::numeric_limits<std::uint64_t>::max();
    }
    const double wall = std::max(0.0, secondsBetween(startedAt, now));
    // The mean is based on the bytes of verified and fetched files, not on network traffic, so it
    // can differ from the transfer rate. A zero duration gives a mean of 0.
    const double mean = wall > 0 ? static_cast<double>(written) / wall : 0.0;
    // Has to come before the return statement, which moves both the report and the evidence away.
    if (!report.isClean()) evidence.clear();
    return DownloadSummary(progress.job, plan.model, plan.repo, destinationPath, written, progress.networkBytes,
                           progress.wastedBytes, wall, mean, std::move(report), std::move(evidence));
}

}  // namespace corvane
