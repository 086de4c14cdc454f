/*
 * Checks a published file tree against the figures of its descriptor, picks the files a
 * verification pass will read, and words the result for the user. Sums of file sizes go through
 * one checked addition that turns an overflow into an error naming the total. Both kinds of
 * selection come back sorted by path, however they were chosen. The functions share no state and
 * can be called in any order.
 */
#include "verification/selection/PublishedTreeSelection.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"
#include "verification/carry-forward/ArtifactCarryForwardPlan.hpp"
#include "verification/verifier/ArtifactVerificationError.hpp"

namespace corvane {

namespace {

using E = ArtifactVerificationError;

[[noreturn]] void overflow(std::string_view context) { throw E(E::ArithmeticOverflow{std::string(context)}); }

// Unwraps a checked sum, so an overflow ends in an error naming the total and not in a wrapped
// number.
template <typename T>
T checked(std::optional<T> value, std::string_view context) {
    if (!value) overflow(context);
    return *value;
}

bool byPath(const RepoFile& a, const RepoFile& b) { return a.path < b.path; }

bool hasPayload(const std::vector<RepoFile>& tree) {
    return std::any_of(tree.begin(), tree.end(), [](const RepoFile& file) { return file.isPayload; });
}

}  // namespace

PublishedTreeTotals publishedTreeTotals(const std::vector<RepoFile>& tree, const ModelDescriptor& descriptor,
                                        const ModelID& model) {
    // These two refusals come before any summing; without them an empty tree would match a
    // descriptor whose figures are all zero.
    if (tree.empty()) throw E(E::PublishedTreeMismatch{model, "zero files were returned"});
    if (!hasPayload(tree)) throw E(E::PublishedTreeMismatch{model, "zero payload files were returned"});
    PublishedTreeTotals totals;
    // Payload has a pass of its own before metadata, so when both totals would overflow the error
    // names the payload one, whatever the order of the tree.
    for (const auto& file : tree) {
        if (!file.isPayload) continue;
        totals.payloadBytes =
            checked(checkedAdd(totals.payloadBytes, file.sizeBytes), "the published payload byte total");
        ++totals.payloadFileCount;
    }
    for (const auto& file : tree) {
        if (file.isPayload) continue;
        totals.metadataBytes =
            checked(checkedAdd(totals.metadataBytes, file.sizeBytes), "the published metadata byte total");
        ++totals.metadataFileCount;
    }
    totals.bytes =
        checked(checkedAdd(totals.payloadBytes, totals.metadataBytes), "the complete published tree byte total");
    const std::uint64_t descriptorBytes =
        checked(checkedAdd(descriptor.payloadBytes, descriptor.metadataBytes), "the descriptor's complete byte total");
    totals.fileCount = checked(checkedAdd(totals.payloadFileCount, totals.metadataFileCount),
                               "the complete published tree file count");
    const std::int64_t descriptorFiles = checked(checkedAdd(descriptor.payloadFileCount, descriptor.metadataFileCount),
                                                 "the descriptor's complete file count");
    // The split is compared as well as the sums: 3 payload and 1 metadata files against a
    // descriptor with 2 and 2 agree on 4 in total, yet are refused.
    if (totals.payloadFileCount == descriptor.payloadFileCount &&
        totals.metadataFileCount == descriptor.metadataFileCount && totals.fileCount == descriptorFiles &&
        totals.payloadBytes == descriptor.payloadBytes && totals.metadataBytes == descriptor.metadataBytes &&
        totals.bytes == descriptorBytes) {
        return totals;
    }
    const std::string reason =
        "expected " + std::to_string(descriptor.payloadFileCount) + " payload/" +
        std::to_string(descriptor.metadataFileCount) + " metadata files and " +
        std::to_string(descriptor.payloadBytes) + "/" + std::to_string(descriptor.metadataBytes) + " bytes, got " +
        std::to_string(totals.payloadFileCount) + "/" + std::to_string(totals.metadataFileCount) + " files and " +
        std::to_string(totals.payloadBytes) + "/" + std::to_string(totals.metadataBytes) + " bytes";
    throw E(E::PublishedTreeMismatch{model, reason});
}

std::vector<RepoFile> verificationSelection(const std::vector<RepoFile>& tree,
                                            const ArtifactVerificationRequest& request) {
    if (request.isFull()) {
        if (tree.empty() || !hasPayload(tree)) throw E(E::EmptyPublishedTree{});
        std::vector<RepoFile> selection = tree;
        // The sum taken after this sort is discarded; it is there so that a selection whose total
        // overflows is refused here.
        std::stable_sort(selection.begin(), selection.end(), byPath);
        (void)byteTotal(selection, "the full published-file selection");
        return selection;
    }
    const std::uint64_t budget = std::get<ArtifactVerificationRequest::SpotCheck>(request.value).maximumBytes;
    if (budget == 0) throw E(E::BudgetTooSmall{0});
    // Pointers into `tree`, which outlives them, so that sorting moves no file entries.
    std::vector<const RepoFile*> candidates;
    for (const auto& file : tree) {
        // An empty file would fit what is left of any budget, and could make the selection
        // non-empty although no file with content fits.
        if (file.isPayload && file.sizeBytes > 0) candidates.push_back(&file);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const RepoFile* a, const RepoFile* b) {
        // The path settles equal sizes, so the choice does not depend on the tree's order: of two
        // 40-byte files under a budget of 50, the one whose path sorts first is taken.
        if (a->sizeBytes != b->sizeBytes) return a->sizeBytes > b->sizeBytes;
        return a->path < b->path;
    });
    std::vector<RepoFile> selection;
    std::uint64_t total = 0;
    for (const RepoFile* candidate : candidates) {
        // `total` never exceeds `budget`, so the subtraction cannot wrap. A file that does not fit
        // is skipped and the search goes on: with a budget of 100 and sizes 70, 40 and 30, it
        // takes 70, skips 40 because 30 is left, takes 30 and stops.
        if (candidate->sizeBytes > budget - total) continue;
        total = checked(checkedAdd(total, candidate->sizeBytes), "the spot-check payload selection");
        selection.push_back(*candidate);
        if (total == budget) break;
    }
    if (selection.empty()) throw E(E::BudgetTooSmall{budget});
    std::stable_sort(selection.begin(), selection.end(), byPath);
    return selection;
}

std::uint64_t byteTotal(const std::vector<RepoFile>& files, std::string_view context) {
    std::uint64_t total = 0;
    // An empty list gives 0.
    for (const auto& file : files) total = checked(checkedAdd(total, file.sizeBytes), context);
    return total;
}

std::string outcomeSummary(const VerificationReport& report, const ArtifactVerificationRequest& request,
                           std::int64_t checkedCount, const std::optional<std::string>& localRecord) {
    const std::string subject = request.isFull() ? (localRecord ? "every recorded file" : "every published file")
                                                 : std::to_string(checkedCount) + " of the largest payload files";
    std::string suffix;
    if (report.carryForward) {
        // The report may carry a plan that yields no sentence; the suffix then stays empty. The
        // separating space belongs to the suffix, so no text ends in a blank.
        if (const auto sentence = carryForwardSentence(*report.carryForward)) suffix = " " + *sentence;
    }
    if (report.missing.empty() && report.wrongSize.empty() && report.wrongDigest.empty() && report.unreadable.empty()) {
        if (localRecord) {
            return subject + " matched the digests in " + *localRecord + ", made on this machine: no digest " +
                   report.model.rawValue + " publishes was checked." + suffix;
        }
        return subject + " matched the digests " + report.model.rawValue + " publishes." + suffix;
    }
    std::vector<std::string> parts;
    if (!report.missing.empty()) parts.push_back(std::to_string(report.missing.size()) + " missing");
    if (!report.wrongSize.empty()) parts.push_back(std::to_string(report.wrongSize.size()) + " the wrong size");
    if (!report.wrongDigest.empty()) {
        parts.push_back(std::to_string(report.wrongDigest.size()) + " with a wrong digest");
    }
    if (!report.unreadable.empty()) parts.push_back(std::to_string(report.unreadable.size()) + " unreadable");
    std::string joined;
    // One missing and two unreadable files in a spot check of three give "Checked 3 of the largest
    // payload files: 1 missing, 2 unreadable."
    for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return "Checked " + subject + ": " + joined + "." + suffix;
}

}  // namespace corvane
