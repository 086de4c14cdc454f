/*
 * Turns a finished transfer's plan and summary into a proof, or throws the first reason it cannot.
 * The checks run from the general to the particular: same model, same repository and revision,
 * same job, a closing report without failures, and then each planned file against its digested
 * entry. Only values in memory are compared; no file is opened here. Both factories end in the
 * same sorting step, so proofs of equal content with distinct paths compare equal whatever order
 * the files came in.
 */
#include "verification/proofs/DownloadVerificationProof.hpp"

#include <algorithm>
#include <map>

namespace corvane {

namespace {

using E = ArtifactDownloadEvidenceError;

// One overload for each alternative of Case; std::visit does not compile if an alternative is
// added without its own overload here.
struct Describe {
    std::string operator()(const E::TransferDidNotPass& e) const {
        return e.model.rawValue + "'s transfer did not pass its own verification, so it hands over nothing";
    }
    std::string operator()(const E::SummaryDoesNotDescribePlan& e) const {
        return "the finished transfer does not describe this plan: " + e.reason;
    }
    std::string operator()(const E::BytesNeverDigested& e) const {
        // Gives the count and only the first path, which keeps the message short for large
        // repositories. The emptiness test is needed because calling front() on an empty vector is
        // undefined.
        return "the transfer never digested " + std::to_string(e.paths.size()) +
               " published file(s), the first being '" + (e.paths.empty() ? std::string() : e.paths.front()) +
               "'; a size check is not a digest and is not recorded as one";
    }
    std::string operator()(const E::PlanIsNotTheCompleteTree& e) const {
        return "the transfer's plan is not the repository's complete published tree: " + e.reason;
    }
    std::string operator()(const E::RepositoryMoved& e) const {
        return "the transfer fetched " + e.planned + " and the catalog now pins " + e.cataloged +
               "; evidence is recorded against the revision that was read";
    }
    std::string operator()(const E::IdentityMoved& e) const {
        return "'" + e.path + "' is no longer the object the transfer's closing pass checked";
    }
    std::string operator()(const E::NoPublishedDigests& e) const {
        return e.model.rawValue + " is built locally; no published digests exist to record";
    }
    std::string operator()(const E::DecodeNotProven& e) const {
        return e.model.rawValue + " is a coded container: the transfer checked its stored bytes, and " +
               "what they decode to is proven by a verification pass, not by the transfer";
    }
};

// Compares paths byte by byte, so "B" sorts before "a". Being stable, it leaves entries with equal
// paths in the order they were given.
void sortByPath(std::vector<ArtifactVerifiedFile>& files) {
    std::stable_sort(files.begin(), files.end(),
                     [](const ArtifactVerifiedFile& a, const ArtifactVerifiedFile& b) { return a.path < b.path; });
}

std::string at(const HuggingFaceRepoRef& repo) { return repo.repoID + "@" + repo.revision; }

}  // namespace

// The base class is initialised before case_, so the message is built from c while it is still
// whole, and only then is c moved.
ArtifactDownloadEvidenceError::ArtifactDownloadEvidenceError(Case c)
    : std::runtime_error(description(c)), case_(std::move(c)) {}

std::string ArtifactDownloadEvidenceError::description(const Case& c) { return std::visit(Describe{}, c); }

DownloadVerificationProof DownloadVerificationProof::make(ModelID model, HuggingFaceRepoRef repository,
                                                          std::string rootPath, std::vector<ArtifactVerifiedFile> files,
                                                          SystemTime checkedAt) {
    sortByPath(files);
    return DownloadVerificationProof{std::move(model), std::move(repository), std::move(rootPath), std::move(files),
                                     checkedAt};
}

DownloadVerificationProof DownloadVerificationProof::make(const DownloadPlan& plan, const DownloadSummary& summary) {
    if (summary.model != plan.model) {
        throw E(E::SummaryDoesNotDescribePlan{"the summary is about " + summary.model.rawValue +
                                              " and the plan about " + plan.model.rawValue});
    }
    // The repository id is compared exactly, case included, and the revision must match too: the
    // same repository at another commit is another set of files.
    if (summary.repo.repoID != plan.repo.repoID || summary.repo.revision != plan.repo.revision) {
        throw E(E::SummaryDoesNotDescribePlan{"the summary is about " + at(summary.repo) + " and the plan about " +
                                              at(plan.repo)});
    }
    // The report carries its own model and job, so a report from another run cannot vouch for this
    // summary.
    const VerificationReport& report = summary.verification;
    if (report.model != plan.model || report.job != summary.job) {
        throw E(E::SummaryDoesNotDescribePlan{"the closing report belongs to another job or model"});
    }
    // A single entry in any of the four lists refuses the whole transfer; no partial proof is
    // made.
    if (!report.missing.empty() || !report.wrongSize.empty() || !report.wrongDigest.empty() ||
        !report.unreadable.empty()) {
        throw E(E::TransferDidNotPass{plan.model});
    }
    // Holds pointers into summary.filesVerified, which outlives the map. When a path occurs twice,
    // the later entry replaces the earlier one.
    std::map<std::string, const ArtifactVerifiedFile*> digested;
    for (const auto& file : summary.filesVerified) digested.insert_or_assign(file.path, &file);

    // Sorted by path so that the undigested list, and with it the first path named in the error,
    // does not depend on the plan's order.
    std::vector<const RepoFile*> planned;
    for (const auto& file : plan.files) planned.push_back(&file);
    std::stable_sort(planned.begin(), planned.end(),
                     [](const RepoFile* a, const RepoFile* b) { return a->path < b->path; });

    std::vector<ArtifactVerifiedFile> proven;
    std::vector<std::string> undigested;
    // The plan drives the loop, so a digested file that the plan does not name is left out of the
    // proof.
    for (const RepoFile* file : planned) {
        const auto found = digested.find(file->path);
        const ArtifactVerifiedFile* entry = found == digested.end() ? nullptr : found->second;
        // The size must agree twice, as the expected size and as the size recorded from the
        // filesystem: a file planned at 100 bytes with 90 recorded on disk counts as undigested
        // even if its digest matches.
        if (entry != nullptr && entry->expectedSizeBytes == file->sizeBytes && entry->digest == file->digest &&
            entry->isPayload == file->isPayload && entry->filesystem.sizeBytes == file->sizeBytes) {
            proven.push_back(*entry);
        } else {
            undigested.push_back(file->path);
        }
    }
    // Thrown after the loop, so the error carries every failing path and not just the first.
    if (!undigested.empty()) throw E(E::BytesNeverDigested{std::move(undigested)});
    return make(plan.model, plan.repo, summary.destinationPath, std::move(proven), report.checkedAt);
}

}  // namespace corvane
