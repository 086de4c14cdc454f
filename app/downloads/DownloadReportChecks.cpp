/*
 * Holds a transfer's two closing records, the verification report and the summary, against a plan
 * and job the caller supplies. The report check throws at its first mismatch, with an error naming
 * the field, while the summary check answers true or false and leaves the throwing to its caller,
 * for whom a separate function builds the one error. Report checking runs in stages: identities,
 * then which paths appear, then expected values, then the refetch total. The expected-value stage
 * looks paths up without testing for absence, so it has to stay after the path stage.
 */
#include "app/downloads/DownloadReportChecks.hpp"

#include <cmath>
#include <set>

#include "hub/digests/FileDigest.hpp"
#include "platform/paths/PathNormaliser.hpp"

namespace corvane {

DownloadError verificationReportRejection(std::string_view field, std::string value) {
    return DownloadError(DownloadError::InvalidOption{"verificationReport." + std::string(field), std::move(value),
                                                      "the immutable download job and plan"});
}

void validateVerificationReport(const VerificationReport& report, const DownloadPlan& plan, const DownloadJobID& job,
                                VerificationDepth depth) {
    if (!(report.job == job)) throw verificationReportRejection("job", "another job identity");
    if (!(report.model == plan.model)) throw verificationReportRejection("model", "another model identity");
    if (report.depth != depth) throw verificationReportRejection("depth", std::string(rawValue(report.depth)));
    // The values point into plan.files, which the const reference leaves unchanged during the
    // call, so no file record is copied.
    std::map<std::string, const RepoFile*> planned;
    for (const RepoFile& file : plan.files) {
        if (!planned.emplace(file.path, &file).second)
            throw verificationReportRejection("plan", "duplicate planned paths");
    }
    // One set spans all five result groups, so a path listed as both ok and missing is refused as
    // a duplicate.
    std::set<std::string> seen;
    const auto visit = [&](const std::string& path) {
        if (!planned.contains(path)) throw verificationReportRejection("path", path);
        if (!seen.insert(path).second) throw verificationReportRejection("path", "duplicate result for " + path);
    };
    for (const auto& path : report.ok) visit(path);
    for (const auto& path : report.missing) visit(path);
    for (const auto& entry : report.wrongSize) visit(entry.path);
    for (const auto& entry : report.wrongDigest) visit(entry.path);
    for (const auto& [path, reason] : report.unreadable) visit(path);  // a sorted map: ascending keys
    // Everything in seen is a planned path by now, so equal sizes mean equal sets. Four results
    // for five planned files give "4 of 5 planned files".
    if (seen.size() != planned.size()) {
        throw verificationReportRejection(
            "coverage", std::to_string(seen.size()) + " of " + std::to_string(planned.size()) + " planned files");
    }
    // The at() lookups here and below cannot throw, because visit has already refused unplanned
    // paths.
    for (const auto& entry : report.wrongSize) {
        if (entry.expected != planned.at(entry.path)->sizeBytes)
            throw verificationReportRejection("expectedSize", entry.path);
    }
    for (const auto& entry : report.wrongDigest) {
        const FileDigest& digest = planned.at(entry.path)->digest;
        // Hex digits are compared without regard to case, so "AB12" and "ab12" agree.
        if (entry.algorithm != digest.algorithm() || asciiLowercased(entry.expected) != asciiLowercased(digest.hex())) {
            throw verificationReportRejection("expectedDigest", entry.path);
        }
    }
    // Summed from the plan's sizes, not the report's own: refetching files of 100 and 250 bytes
    // must be reported as 350.
    std::uint64_t refetch = 0;
    for (const auto& path : report.pathsToRefetch()) {
        const auto found = planned.find(path);
        if (found == planned.end()) throw verificationReportRejection("path", path);
        if (__builtin_add_overflow(refetch, found->second->sizeBytes, &refetch)) {
            throw verificationReportRejection("bytesToRefetch", "overflow");
        }
    }
    if (refetch != report.bytesToRefetch) {
        throw verificationReportRejection("bytesToRefetch", std::to_string(report.bytesToRefetch));
    }
}

DownloadError downloadSummaryRejection() {
    return DownloadError(DownloadError::InvalidOption{"downloadSummary", "inconsistent terminal authority",
                                                      "the current immutable job, plan and destination"});
}

namespace {

// A folder path as a standardised folder URL's path: "." removed, ".." resolved, no trailing "/";
// links are not resolved.
std::string standardisedFolderPath(const std::string& path) {
    if (path.empty()) return path;
    return normalisePathLexically(path);
}

// NaN and both infinities fail isfinite; zero passes.
bool finiteAndNotNegative(double value) { return std::isfinite(value) && !(value < 0); }

}  // namespace

bool downloadSummaryAgrees(const DownloadSummary& summary, const std::optional<DownloadJobID>& job,
                           const std::optional<std::string>& destinationPath, const DownloadPlan& plan) {
    if (!job || !(summary.job == *job)) return false;
    if (!(summary.model == plan.model)) return false;
    if (summary.repo.repoID != plan.repo.repoID || summary.repo.revision != plan.repo.revision) return false;
    if (!(summary.verification.job == summary.job) || !(summary.verification.model == summary.model)) return false;
    // A missing destination is compared as an empty path. Both sides are standardised, so
    // "/data/m/" and "/data/./m" count as the same folder.
    if (standardisedFolderPath(summary.destinationPath) != standardisedFolderPath(destinationPath.value_or(""))) {
        return false;
    }
    if (summary.networkBytes < summary.wastedBytes) return false;
    return finiteAndNotNegative(summary.wallSeconds) && finiteAndNotNegative(summary.meanBytesPerSecond);
}

}  // namespace corvane
