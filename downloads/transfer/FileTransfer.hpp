// Brings one planned file of a running job into its part file, range after range, resuming from
// the part file's length, retrying what may pass with back-off, then checks the completed part
// file (size and digest, whatever the job's options say), promotes it to its final name and
// records the outcome. Never throws: the result says how the file ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "downloads/manager/DownloadManager.hpp"
#include "hub/errors/DownloadError.hpp"
#include "hub/plans/RepoFile.hpp"
#include "platform/concurrency/CancellationToken.hpp"

namespace corvane {

struct FileTransferSeams {
    // Waits a back-off delay; returns early on any change of the job's control flags or on
    // cancellation of the task. Tests record the delays instead.
    std::function<void(std::chrono::nanoseconds delay, JobControl& control, const CancellationToken& task)> sleep;
    // Told each durable step of a file as soon as it is done, by name: "rangeWritten" (a range's
    // bytes are in the part file), "partSynced" (the completed part file reached the disk),
    // "renamed" (it took its final name) and "folderSynced" (the rename reached the disk). Crash
    // tests end the process there.
    std::function<void(std::string_view step, const std::string& path)> persistenceStep;
};

// Nothing when the file was completed or the job was paused; cancelled when the job was cancelled,
// its persistence aborted or the task cancelled; unknownJob when the job is gone; otherwise the
// error that ended the file (its state is then failed and fileFailed was published).
std::optional<DownloadError> transferFile(DownloadManager& manager, const DownloadJobID& job, const RepoFile& file,
                                          const CancellationToken& task, const FileTransferSeams& seams = {});

}  // namespace corvane
