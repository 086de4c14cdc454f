// The published tree of a model checked against its catalog descriptor and totalled, the files a
// verification pass reads (every file, or the largest payload files within a byte budget), the
// checked byte total of a file list, and the sentence that tells the user what a pass found.
// Pure operations on values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "hub/plans/RepoFile.hpp"
#include "hub/verification-report/VerificationReport.hpp"
#include "verification/verifier/ArtifactVerificationRequest.hpp"

namespace corvane {

struct PublishedTreeTotals {
    std::int64_t fileCount = 0;
    std::int64_t payloadFileCount = 0;
    std::int64_t metadataFileCount = 0;
    std::uint64_t bytes = 0;
    std::uint64_t payloadBytes = 0;
    std::uint64_t metadataBytes = 0;

    bool operator==(const PublishedTreeTotals&) const = default;
};

// The tree's totals when all six equal the descriptor's. Throws ArtifactVerificationError:
// publishedTreeMismatch for an empty tree, a tree without payload or any difference (the reason
// then shows all eight numbers), arithmeticOverflow naming the total that overflowed.
PublishedTreeTotals publishedTreeTotals(const std::vector<RepoFile>& tree, const ModelDescriptor& descriptor,
                                        const ModelID& model);

// The files a pass reads, sorted by path. Full: every file (emptyPublishedTree without payload).
// Spot check: the largest non-empty payload files first (ties by path), each taken when it fits
// the budget left, until the budget is met exactly; budgetTooSmall for a budget of 0 or when
// nothing fits.
std::vector<RepoFile> verificationSelection(const std::vector<RepoFile>& tree,
                                            const ArtifactVerificationRequest& request);

// Sum of the sizes in list order; arithmeticOverflow carrying `context` on overflow.
std::uint64_t byteTotal(const std::vector<RepoFile>& files, std::string_view context);

// "<subject> matched the digests <model> publishes." or "Checked <subject>: <n> missing, ...",
// followed by the carry-forward sentence when the report carries one. With `localRecord` (the name
// of a record of digests made on this machine, not by the publisher) a clean pass says it matched
// that record's digests and claims none of the publisher's.
std::string outcomeSummary(const VerificationReport& report, const ArtifactVerificationRequest& request,
                           std::int64_t checkedCount, const std::optional<std::string>& localRecord = std::nullopt);

}  // namespace corvane
