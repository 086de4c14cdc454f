// Where download job records persist between launches: one JSON document per job in a folder,
// each replaced atomically on every save, or a map in memory with the same contract. The
// download manager is the only writer and reads every record back at launch.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/jobs/DownloadJobState.hpp"
#include "platform/files/WholeFile.hpp"

namespace corvane {

// A stored record that could not be read back: the file's name in the store's folder, why, and
// the name it was moved to so that it stays on disk (absent when it could not be moved).
struct UnreadableJobRecord {
    std::string fileName;
    std::string reason;
    std::optional<std::string> keptAs;
    bool operator==(const UnreadableJobRecord&) const = default;
};

// Every record that reads, and every one that does not, by name.
struct JobRecordListing {
    std::vector<DownloadJobState> records;
    std::vector<UnreadableJobRecord> unreadable;
};

// What happens to a record file that cannot be read while listing.
enum class UnreadableRecords { leaveInPlace, setAside };

class DownloadStateStore {
public:
    virtual ~DownloadStateStore() = default;
    // Stores the record, replacing any earlier record of the same job.
    virtual void save(const DownloadJobState& state) = 0;
    // The job's record, or nothing when there is none.
    virtual std::optional<DownloadJobState> load(const DownloadJobID& job) = 0;
    // Every stored record, oldest createdAt first.
    virtual std::vector<DownloadJobState> loadAll() = 0;
    // Deletes the job's record; a record that does not exist is no error.
    virtual void remove(const DownloadJobID& job) = 0;
    // Every record that reads (oldest createdAt first), one bad record never hiding the others;
    // each that does not is named, and with setAside moved out of the way, never deleted. The
    // default has nothing unreadable: loadAll's failures propagate.
    virtual JobRecordListing loadReadable(UnreadableRecords handling);
};

// One file "<UUID>.json" per job directly in `directory`. Takes no lock: the caller serialises
// calls; atomic replacement keeps concurrent readers from ever seeing a partial record.
// Failures are FileError (files and folders), JSONEncodingError (saving) and StrictReadError
// (a record that does not decode); nothing is skipped, repaired or deleted.
class FileDownloadStateStore final : public DownloadStateStore {
public:
    explicit FileDownloadStateStore(std::string directory) : directory_(std::move(directory)) {}

    // A job's record is read whole: one file state is a few hundred bytes, so 16 MiB holds tens
    // of thousands of files.
    static constexpr FileReadCap recordFileCap{"download job record", 16ull << 20};

    const std::string& directory() const noexcept { return directory_; }
    // The record file of a job.
    std::string recordPath(const DownloadJobID& job) const;

    // Creates the folder (and its parents) as needed, then replaces the job's file atomically
    // (temporary file, fsync, rename, folder fsync): a failed save leaves the old record.
    void save(const DownloadJobState& state) override;
    // The decoded record as stored; its "job" is not compared with the job asked for.
    std::optional<DownloadJobState> load(const DownloadJobID& job) override;
    // Nothing when the folder does not exist; FileError readUnknown when something else is
    // there. Every "*.json" entry is read in listing order and the first that cannot be read or
    // decoded fails the whole call; then a stable sort by createdAt.
    std::vector<DownloadJobState> loadAll() override;
    void remove(const DownloadJobID& job) override;
    // Each "*.json" entry read on its own: a link, FIFO, folder, oversized, truncated or mistyped
    // record is named with the reason (the file's name first). With setAside it is renamed to
    // "<name>.unreadable" (or "<name>.unreadable-N" when taken) in the same folder.
    JobRecordListing loadReadable(UnreadableRecords handling) override;

    static constexpr std::string_view setAsideSuffix = ".unreadable";

private:
    std::string directory_;
};

// The same contract in memory: nothing touches the disk and nothing fails. Any thread.
class InMemoryDownloadStateStore final : public DownloadStateStore {
public:
    void save(const DownloadJobState& state) override;
    std::optional<DownloadJobState> load(const DownloadJobID& job) override;
    // Ties in createdAt are in no defined order.
    std::vector<DownloadJobState> loadAll() override;
    void remove(const DownloadJobID& job) override;

private:
    std::mutex lock_;
    std::map<DownloadJobID, DownloadJobState> storage_;
};

// Decodes one job record document; throws StrictReadError.
DownloadJobState decodeJobStateDocument(std::string_view text);

}  // namespace corvane
