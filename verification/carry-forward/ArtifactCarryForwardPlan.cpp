/*
 * Decides which files of a new revision can keep their earlier verification, and words the result.
 * The identity checks run first, then files are matched by path, then new and removed ones are
 * counted; the summary joins those counts with a pass's totals, and the sentence is built from the
 * summary. The functions work on their arguments alone and read no file.
 */
#include "verification/carry-forward/ArtifactCarryForwardPlan.hpp"

#include <unordered_set>

namespace corvane {

std::optional<ArtifactCarryForwardPlan> ArtifactCarryForwardPlan::make(
    const std::optional<ArtifactVerificationRecord>& previous, const ModelID& model, std::string_view repoID,
    const std::vector<RepoFile>& publishedTree, const std::vector<RepoFile>& candidates,
    const std::optional<std::string>& volumeUUID, const ArtifactFilesystemIdentity& root) {
    if (!previous || previous->state == ArtifactVerification::unverified || !previous->evidence) return std::nullopt;
    const ArtifactVerificationEvidence& evidence = *previous->evidence;
    if (!evidence.isWellFormed(previous->state)) return std::nullopt;
    if (evidence.model != model || evidence.repository.repoID != repoID) return std::nullopt;
    if (!evidence.persistentVolume || !volumeUUID || evidence.persistentVolume->uuid != *volumeUUID) {
        return std::nullopt;
    }
    // Inode numbers are unique only within one volume, so this comparison means something only
    // after the UUIDs matched.
    if (evidence.root.inode != root.inode) return std::nullopt;

    // Points into the previous evidence, which outlives this call; the plan itself stores copies.
    // If a path occurs twice, the last entry wins.
    std::map<std::string, const ArtifactVerifiedFile*> verified;
    for (const auto& file : evidence.files) verified.insert_or_assign(file.path, &file);

    ArtifactCarryForwardPlan plan;
    for (const auto& candidate : candidates) {
        const auto found = verified.find(candidate.path);
        if (found == verified.end()) continue;
        const ArtifactVerifiedFile& file = *found->second;
        // A known path with a changed digest is not offered, yet is not counted as new either,
        // since that count goes by path.
        if (file.expectedSizeBytes == candidate.sizeBytes && file.digest == candidate.digest &&
            file.isPayload == candidate.isPayload) {
            plan.offered.insert_or_assign(candidate.path, file);
        }
    }
    if (plan.offered.empty()) return std::nullopt;
    if (previous->state == ArtifactVerification::fullyVerified) {
        for (const auto& candidate : candidates) {
            if (!verified.contains(candidate.path)) ++plan.newFileCount;
        }
        std::unordered_set<std::string_view> published;
        for (const auto& file : publishedTree) published.insert(file.path);
        // Compared with the whole published tree, not the candidates. With a and b verified, a, b
        // and c published and candidates a and c, one file is new and none is removed.
        for (const auto& [path, file] : verified) {
            if (!published.contains(path)) ++plan.removedFileCount;
        }
    }
    plan.sourceRepository = evidence.repository;
    plan.sourceState = previous->state;
    return plan;
}

std::optional<ArtifactCarryForwardSummary> carryForwardSummary(const ArtifactCarryForwardPlan& plan,
                                                               std::int64_t carriedForward, std::int64_t reread) {
    if (carriedForward <= 0) return std::nullopt;
    return ArtifactCarryForwardSummary{
        plan.sourceRepository.revision, plan.sourceState, carriedForward, reread, plan.newFileCount,
        plan.removedFileCount};
}

std::optional<std::string> carryForwardSentence(const ArtifactCarryForwardSummary& summary) {
    if (summary.carriedForward < 1) return std::nullopt;
    // With 1 re-read, 5 carried and 2 removed: "1 file re-read, 5 carried forward from the
    // previous revision, 2 no longer published."
    std::string sentence = std::to_string(summary.reread) + " file" + (summary.reread == 1 ? "" : "s") + " re-read, " +
                           std::to_string(summary.carriedForward) + " carried forward from the previous revision";
    if (summary.removedFiles > 0) sentence += ", " + std::to_string(summary.removedFiles) + " no longer published";
    return sentence + ".";
}

}  // namespace corvane
