// The durable record of one download job: plan, destination (by path, bookmark and resolved
// folder identity), options, how far every file has got, run state and time stamps; its coded
// form; and the file states derived from what lies on disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/jobs/DownloadJobID.hpp"
#include "hub/jobs/JobStates.hpp"
#include "hub/options/DownloadOptions.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct FileState {
    struct Pending {
        bool operator==(const Pending&) const = default;
    };
    struct Partial {
        std::uint64_t bytes = 0;
        bool operator==(const Partial&) const = default;
    };
    struct Fetched {
        std::uint64_t bytes = 0;
        bool operator==(const Fetched&) const = default;
    };
    struct Verified {
        std::uint64_t bytes = 0;
        SystemTime at;
        // The file's identity when its digest was proven; absent in records written before it was
        // kept. A re-derived state stays verified only while the file on disk still has it.
        std::optional<ArtifactFilesystemIdentity> identity = std::nullopt;
        bool operator==(const Verified&) const = default;
    };
    struct Failed {
        std::string reason;
        std::int64_t attempts = 0;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Pending, Partial, Fetched, Verified, Failed> value;

    // "pending", "partial", "fetched", "verified" or "failed".
    std::string_view kind() const noexcept;
    // The byte count of partial, fetched and verified; 0 otherwise.
    std::uint64_t bytesOnDisk() const noexcept;

    bool operator==(const FileState&) const = default;
    static FileState decode(const StrictReader& reader);
};

struct DownloadJobState {
    DownloadJobID job;
    DownloadPlan plan;
    std::string destinationPath;
    std::optional<std::vector<std::uint8_t>> destinationBookmark;
    std::optional<std::string> artifactRootPath;
    std::optional<std::uint64_t> artifactRootDevice;
    std::optional<std::uint64_t> artifactRootInode;
    DownloadOptions options;
    std::map<std::string, FileState> fileStates;
    std::optional<JobState> runState;
    SystemTime createdAt;
    SystemTime updatedAt;

    bool operator==(const DownloadJobState&) const = default;

    // By createdAt, earliest first; equal times keep their order.
    static void sortByCreation(std::vector<DownloadJobState>& states);

    // Dates in whole seconds only; optional members may be absent or null.
    static DownloadJobState decode(const StrictReader& reader);
};

// Pretty-printed, keys sorted, "/" unescaped, dates to whole seconds, bytes as Base64.
std::string jobStateDocumentText(const DownloadJobState& state);

void to_json(nlohmann::json& json, const FileState& value);
void to_json(nlohmann::json& json, const DownloadJobState& value);

// The run state a restored job takes: failed and cancelled stay; anything else, and none,
// becomes paused.
JobState restoredRunState(const std::optional<JobState>& saved);

// Each plan file's state from what lies below `artifactRoot`: fetched when the final path is a
// regular file of exactly the planned size; else partial when its part file is a regular file with
// bytes in it; else pending. Every folder on the way is opened below the last one, so a symbolic
// link or another mount (a bind mount) anywhere below the root makes the file pending and nothing
// through it is read or cut; a final link or a file on another mount is not counted either. A part
// file longer than the planned size is cut to the planned size first, so its length always means
// bytes that belong to the file (when it cannot be cut the file is pending and is fetched again).
std::map<std::string, FileState> deriveFileStates(const DownloadPlan& plan, const std::string& artifactRoot);

}  // namespace corvane
