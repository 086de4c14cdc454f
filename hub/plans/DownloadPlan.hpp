// What one download job fetches: the files of one pinned revision of one repository, what the
// repository's root "index.json" claims about its payload, how that claim compares with the tree,
// the plan's byte totals and the rules a plan must satisfy before a job starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/plans/RepoFile.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct IndexClaim {
    std::int64_t declaredFileCount = 0;
    std::uint64_t declaredBytes = 0;
    std::optional<std::string> sourceRepo;
    std::optional<std::string> sourceRevision;

    // The claim of a root "index.json", or nothing for bytes that are not a JSON object or whose
    // file count or byte total is not a whole number in range.
    static std::optional<IndexClaim> fromIndexJSON(std::string_view bytes);

    bool operator==(const IndexClaim&) const = default;

    static IndexClaim decode(const StrictReader& reader);
};

struct IndexReconciliation {
    std::int64_t treeFileCount = 0;
    std::uint64_t treeBytes = 0;
    std::int64_t payloadFileCount = 0;
    std::uint64_t payloadBytes = 0;
    std::int64_t fileCountDelta = 0;
    std::int64_t byteDelta = 0;
    std::optional<std::string> note;

    // The tree's counts and saturating sums (payload by the files' own flags) against the claim.
    static IndexReconciliation make(const std::vector<RepoFile>& files, const std::optional<IndexClaim>& index);

    bool isConsistent() const noexcept { return fileCountDelta == 0 && byteDelta == 0; }

    bool operator==(const IndexReconciliation&) const = default;

    static IndexReconciliation decode(const StrictReader& reader);
};

struct DownloadPlan {
    ModelID model;
    HuggingFaceRepoRef repo;
    std::vector<RepoFile> files;
    std::optional<IndexClaim> index;
    IndexReconciliation reconciliation;

    // Builds the plan with its reconciliation derived from `files` and `index`.
    static DownloadPlan make(ModelID model, HuggingFaceRepoRef repo, std::vector<RepoFile> files,
                             std::optional<IndexClaim> index);

    // Sums in list order, 2^64 - 1 at the first overflow.
    std::uint64_t totalBytes() const;
    std::uint64_t payloadBytes() const;
    std::uint64_t nonPayloadBytes() const;
    std::uint64_t largestFileBytes() const;
    // No sum overflowed and payload plus non-payload equals the total.
    bool byteTotalsAreConsistent() const;
    // The first file at exactly this path.
    const RepoFile* file(std::string_view path) const;

    bool operator==(const DownloadPlan&) const = default;

    // Reads as stored: no validation, no recomputation.
    static DownloadPlan decode(const StrictReader& reader);
};

// The plan with every digest's text lower-cased, so later comparisons are exact.
DownloadPlan withLowercasedDigests(DownloadPlan plan);

// Throws DownloadError invalidOption for the first broken rule: repository id, revision,
// non-empty file list; then per file: canonical path, no control character (C0, DEL, C1) and no
// component over 255 bytes (what Linux and removable-drive file systems cannot hold), no path twice, no path that is another
// file's part file ("<path>.corvane-part") or lies below another file (a file used as a folder),
// payload flag, digest text, running byte total; last the stored reconciliation.
void validateDownloadPlan(const DownloadPlan& plan);

// The first rule a path breaks as a name on disk, in the words a refusal quotes: a control
// character (C0, DEL, C1) anywhere, or a component over 255 bytes. Absent when both hold. The
// plan checks of the hub and of the download manager both apply it, the latter to part files too.
std::optional<std::string> storedNameProblem(std::string_view path);

// The suffix of a file's part file while it downloads.
inline constexpr std::string_view partFileSuffix = ".corvane-part";

void to_json(nlohmann::json& json, const IndexClaim& value);
void to_json(nlohmann::json& json, const IndexReconciliation& value);
void to_json(nlohmann::json& json, const DownloadPlan& value);

}  // namespace corvane
