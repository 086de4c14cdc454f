// What a finished download hands to verification: the model, the repository revision fetched,
// the destination folder, every planned file as the transfer digested it and the time of the
// closing check. Built only when the transfer passed its own checks and every planned file was
// really digested; a size check alone is never recorded as a digest.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/events/DownloadProgress.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "platform/json/DateText.hpp"

namespace corvane {

class ArtifactDownloadEvidenceError : public std::runtime_error {
public:
    struct TransferDidNotPass {
        ModelID model;
        bool operator==(const TransferDidNotPass&) const = default;
    };
    struct SummaryDoesNotDescribePlan {
        std::string reason;
        bool operator==(const SummaryDoesNotDescribePlan&) const = default;
    };
    struct BytesNeverDigested {
        std::vector<std::string> paths;
        bool operator==(const BytesNeverDigested&) const = default;
    };
    struct PlanIsNotTheCompleteTree {
        std::string reason;
        bool operator==(const PlanIsNotTheCompleteTree&) const = default;
    };
    struct RepositoryMoved {
        std::string planned;
        std::string cataloged;
        bool operator==(const RepositoryMoved&) const = default;
    };
    struct IdentityMoved {
        std::string path;
        bool operator==(const IdentityMoved&) const = default;
    };
    struct NoPublishedDigests {
        ModelID model;
        bool operator==(const NoPublishedDigests&) const = default;
    };
    struct DecodeNotProven {
        ModelID model;
        bool operator==(const DecodeNotProven&) const = default;
    };
    using Case =
        std::variant<TransferDidNotPass, SummaryDoesNotDescribePlan, BytesNeverDigested, PlanIsNotTheCompleteTree,
                     RepositoryMoved, IdentityMoved, NoPublishedDigests, DecodeNotProven>;

    explicit ArtifactDownloadEvidenceError(Case c);

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const ArtifactDownloadEvidenceError& other) const { return case_ == other.case_; }

    static std::string description(const Case& c);

private:
    Case case_;
};

struct DownloadVerificationProof {
    ModelID model;
    HuggingFaceRepoRef repository;
    std::string rootPath;
    std::vector<ArtifactVerifiedFile> files;  // ascending by path
    SystemTime checkedAt;

    // Stores the values, sorting the files by path.
    static DownloadVerificationProof make(ModelID model, HuggingFaceRepoRef repository, std::string rootPath,
                                          std::vector<ArtifactVerifiedFile> files, SystemTime checkedAt);

    // From a finished job's plan and summary, comparing values only. Throws
    // ArtifactDownloadEvidenceError: summaryDoesNotDescribePlan (another model, repository,
    // job), transferDidNotPass (the closing report is not clean), bytesNeverDigested (planned
    // files without a digested entry of the planned size, digest and payload flag).
    static DownloadVerificationProof make(const DownloadPlan& plan, const DownloadSummary& summary);

    bool operator==(const DownloadVerificationProof&) const = default;
};

}  // namespace corvane
