// The vocabulary in which the download service reports on its jobs: the progress snapshot, the
// job-list row, the summary of a finished job, and the events a job emits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/digests/FileDigest.hpp"
#include "hub/errors/DownloadError.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "hub/jobs/JobStates.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "hub/verification-report/VerificationReport.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct DownloadProgress {
    DownloadJobID job;
    std::uint64_t planTotalBytes = 0;
    std::uint64_t verifiedBytes = 0;
    std::uint64_t fetchedUnverifiedBytes = 0;
    std::uint64_t inFlightBytes = 0;
    std::uint64_t remainingBytes = 0;
    std::int64_t filesTotal = 0;
    std::int64_t filesVerified = 0;
    std::int64_t filesFetchedUnverified = 0;
    std::int64_t filesFailed = 0;
    std::uint64_t networkBytes = 0;
    std::uint64_t wastedBytes = 0;
    double instantaneousBytesPerSecond = 0;
    double smoothedBytesPerSecond = 0;
    std::optional<double> estimatedTimeRemaining;
    SystemTime startedAt;
    double elapsed = 0;

    // The four byte buckets add up to planTotalBytes without overflow.
    bool isBalanced() const noexcept;
    // Share of the plan's bytes verified or fetched, 0 to 1 (1 for an empty balanced plan).
    double fractionComplete() const noexcept;

    bool operator==(const DownloadProgress&) const = default;
    static DownloadProgress decode(const StrictReader& reader);
};

struct DownloadJobSummary {
    using JobState = corvane::JobState;

    DownloadJobID job;
    ModelID model;
    JobState state = JobState::planned;
    DownloadProgress progress;

    bool operator==(const DownloadJobSummary&) const = default;
    static DownloadJobSummary decode(const StrictReader& reader);
};

class DownloadSummary {
public:
    // Sorts `filesVerified` by path (stable).
    DownloadSummary(DownloadJobID job, ModelID model, HuggingFaceRepoRef repo, std::string destinationPath,
                    std::uint64_t bytesWritten, std::uint64_t networkBytes, std::uint64_t wastedBytes,
                    double wallSeconds, double meanBytesPerSecond, VerificationReport verification,
                    std::vector<ArtifactVerifiedFile> filesVerified);

    DownloadJobID job;
    ModelID model;
    HuggingFaceRepoRef repo;
    std::string destinationPath;
    std::uint64_t bytesWritten = 0;
    std::uint64_t networkBytes = 0;
    std::uint64_t wastedBytes = 0;
    double wallSeconds = 0;
    double meanBytesPerSecond = 0;
    VerificationReport verification;
    std::vector<ArtifactVerifiedFile> filesVerified;

    bool operator==(const DownloadSummary&) const = default;
    // "filesVerified" may be missing or null (empty) and is sorted on reading.
    static DownloadSummary decode(const StrictReader& reader);
};

struct DownloadEvent {
    struct Planned {
        DownloadPlan plan;
    };
    struct Preflight {
        DownloadPreflight preflight;
    };
    struct FileStarted {
        std::string path;
        std::uint64_t bytes = 0;
        std::uint64_t resumedAtByte = 0;
    };
    struct Progress {
        DownloadProgress progress;
    };
    struct FileVerified {
        std::string path;
        FileDigest digest;
        std::uint64_t bytes = 0;
    };
    struct FileFailed {
        std::string path;
        DownloadError error;
    };
    struct Paused {
        DownloadProgress progress;
    };
    struct Resumed {
        DownloadProgress progress;
    };
    struct VerificationStarted {
        VerificationDepth depth = VerificationDepth::sizeOnly;
        std::int64_t filesTotal = 0;
        std::uint64_t bytesTotal = 0;
    };
    struct VerificationProgress {
        std::int64_t filesChecked = 0;
        std::int64_t filesTotal = 0;
        std::uint64_t bytesChecked = 0;
        std::uint64_t bytesTotal = 0;
    };
    struct VerificationFinished {
        VerificationReport report;
    };
    struct Finished {
        DownloadSummary summary;
    };
    struct Failed {
        DownloadError error;
        DownloadProgress progress;
    };
    struct Cancelled {
        DownloadProgress progress;
    };
    std::variant<Planned, Preflight, FileStarted, Progress, FileVerified, FileFailed, Paused, Resumed,
                 VerificationStarted, VerificationProgress, VerificationFinished, Finished, Failed, Cancelled>
        value;

    // finished, failed and cancelled: the last event of a job's run.
    bool isTerminal() const noexcept;
};

// Non-finite rates or times are refused (JSONEncodingError); "startedAt" in whole seconds.
void to_json(nlohmann::json& json, const DownloadProgress& value);
void to_json(nlohmann::json& json, const DownloadJobSummary& value);
void to_json(nlohmann::json& json, const DownloadSummary& value);

}  // namespace corvane
