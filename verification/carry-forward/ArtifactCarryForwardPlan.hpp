// Carrying verified files forward to a newly published revision: the plan offers the files of the
// folder's previous verification that the new publication lists unchanged (same size, digest and
// payload flag), when that verification belongs to the same model, repository, volume and
// folder; the summary counts what a pass took over and yields the sentence the outcome appends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/plans/RepoFile.hpp"
#include "hub/verification-report/ArtifactVerification.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane {

struct ArtifactCarryForwardPlan {
    HuggingFaceRepoRef sourceRepository;
    ArtifactVerification sourceState = ArtifactVerification::unverified;
    std::map<std::string, ArtifactVerifiedFile> offered;
    // Both 0 unless the previous verification was full.
    std::int64_t newFileCount = 0;
    std::int64_t removedFileCount = 0;

    // Nothing without a previous verified record whose evidence is well-formed for its state,
    // names this model and repository id (exactly; revisions may differ), recorded this volume's
    // UUID and this root's inode, and lists at least one candidate unchanged.
    static std::optional<ArtifactCarryForwardPlan> make(const std::optional<ArtifactVerificationRecord>& previous,
                                                        const ModelID& model, std::string_view repoID,
                                                        const std::vector<RepoFile>& publishedTree,
                                                        const std::vector<RepoFile>& candidates,
                                                        const std::optional<std::string>& volumeUUID,
                                                        const ArtifactFilesystemIdentity& root);

    bool operator==(const ArtifactCarryForwardPlan&) const = default;
};

// The summary of a pass that carried `carriedForward` files and re-read `reread`; nothing when
// it carried none.
std::optional<ArtifactCarryForwardSummary> carryForwardSummary(const ArtifactCarryForwardPlan& plan,
                                                               std::int64_t carriedForward, std::int64_t reread);

// "<reread> file(s) re-read, <carried> carried forward from the previous revision[, <removed> no
// longer published]." ; nothing when nothing was carried forward.
std::optional<std::string> carryForwardSentence(const ArtifactCarryForwardSummary& summary);

}  // namespace corvane
