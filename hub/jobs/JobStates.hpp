// A job's run state, the answer of restoring persisted jobs, a destination's preflight and the
// storage facts it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/errors/DownloadError.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class JobState { planned, running, paused, verifying, finished, failed, cancelled };

std::string_view rawName(JobState state);
// Exactly the raw name: case matters, no trimming.
std::optional<JobState> jobStateFromRaw(std::string_view text);
JobState decodeJobState(const StrictReader& reader);
void to_json(nlohmann::json& json, JobState state);

struct DownloadRestoreFailure {
    DownloadJobID job;
    std::string destinationPath;
    std::string reason;
    // For a record file that could not be read at all: its name in the jobs folder (the job is
    // the UUID its name starts with, or the nil UUID). Absent for a record that was read.
    std::optional<std::string> recordFile = std::nullopt;
    bool operator==(const DownloadRestoreFailure&) const = default;
};

struct DownloadRestoreReport {
    std::vector<DownloadJobID> restoredJobs;
    std::vector<DownloadRestoreFailure> failures;
    bool operator==(const DownloadRestoreReport&) const = default;
};

struct StorageInfoSnapshot {
    std::string resolvedPath;
    std::optional<std::string> volumeName;
    std::optional<std::string> volumeMountPath;
    std::optional<std::string> filesystemType;
    std::optional<std::int64_t> volumeTotalBytes;
    std::optional<std::int64_t> volumeAvailableBytes;
    std::optional<std::int64_t> volumeAvailableBytesForImportantUsage;
    std::optional<bool> isReadOnly;
    std::optional<bool> isRemovable;
    bool pathIsWritable = false;

    bool operator==(const StorageInfoSnapshot&) const = default;
    static StorageInfoSnapshot decode(const StrictReader& reader);
};

struct DownloadPreflight {
    std::string destination;
    StorageInfoSnapshot storage;
    std::uint64_t requiredBytes = 0;
    std::uint64_t alreadyPresentBytes = 0;
    std::uint64_t headroomBytes = 0;
    std::optional<std::int64_t> dependableFreeBytes;
    bool fits = true;
    std::vector<DownloadError> refusals;
    std::optional<double> estimatedDuration;

    bool operator==(const DownloadPreflight&) const = default;
    // Does not check that "fits" agrees with "refusals".
    static DownloadPreflight decode(const StrictReader& reader);
};

// Absent optionals are left out.
void to_json(nlohmann::json& json, const StorageInfoSnapshot& value);
void to_json(nlohmann::json& json, const DownloadPreflight& value);

}  // namespace corvane
