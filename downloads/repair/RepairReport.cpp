/*
 * Compares a verification report with a job's record in stages and stops at the first
 * disagreement. Identity and folder come first, then the listed paths, then the expected values,
 * and last the byte total. The later stages lean on the earlier ones: once the paths are known to
 * cover the plan exactly, sizes and digests can be looked up by path. Nothing is fetched or
 * changed here; the result is only the list of paths to act on.
 */
#include "downloads/repair/RepairReport.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "downloads/anchored/Refusals.hpp"
#include "downloads/validation/PlanValidation.hpp"
#include "downloads/verifying/VerificationPass.hpp"
#include "hub/http/HTTPResponse.hpp"
#include "platform/paths/RepositoryPath.hpp"

namespace corvane {

std::vector<RepairTarget> validateRepairReport(const DownloadJobID& job, const VerificationReport& report,
                                               const RepairRecord& record, const CaseSensitivityProbe& probe) {
    const DownloadPlan& plan = record.plan;
    if (report.job != job) {
        refuseOption("verificationReport.job", report.job.text(), "the job being repaired (" + job.text() + ")");
    }
    if (report.model != plan.model) {
        refuseOption("verificationReport.model", report.model.rawValue,
                     "the job plan's model (" + plan.model.rawValue + ")");
    }
    const ValidatedPlan validated = validateDownloadPlan(plan, record.destinationDirectory, record.artifactRoot,
                                                         record.artifactRootIdentity, probe);
    // The folder derived from the saved path must equal the root that validation reached from
    // destinationDirectory, so a record whose two locations disagree is refused.
    const std::string recorded = standardisedPath(destinationFolderPath(record.destinationPath));
    if (validated.lexicalRoot != recorded) {
        refuseOption("verificationReport.artifactRoot", validated.lexicalRoot,
                     "the job's recorded artifact root (" + recorded + ")");
    }

    // The pointers refer into the plan held by `record`, which must stay unchanged while this map
    // is in use.
    std::map<std::string, const RepoFile*> planned;
    for (const auto& file : plan.files) planned[file.path] = &file;

    // All five categories go into one flat list, so the duplicate check below works across
    // categories as well as within one.
    std::vector<std::string> listed(report.ok.begin(), report.ok.end());
    listed.insert(listed.end(), report.missing.begin(), report.missing.end());
    for (const auto& mismatch : report.wrongSize) listed.push_back(mismatch.path);
    for (const auto& mismatch : report.wrongDigest) listed.push_back(mismatch.path);
    // The unreadable map is already in ascending path order.
    for (const auto& [path, reason] : report.unreadable) listed.push_back(path);

    std::set<std::string> seen;
    for (const auto& path : listed) {
        if (!isCanonicalRepositoryPath(path)) {
            refuseOption("verificationReport.path", path, "a canonical repository-relative path");
        }
        if (!planned.contains(path))
            refuseOption("verificationReport.path", path, "a file in this job's download plan");
        // Insertion fails for a path already met, such as a file listed both as ok and as having
        // the wrong size.
        if (!seen.insert(path).second) {
            refuseOption("verificationReport.path", path, "one result category per planned file");
        }
    }
    // Each path seen is planned and distinct, so equal counts prove that the two sets are the
    // same. With three planned files, one ok and one missing give 2 against 3 and are refused.
    if (seen.size() != planned.size()) {
        refuseOption("verificationReport.coverage", std::to_string(seen.size()) + " files",
                     "all " + std::to_string(planned.size()) + " files in this job's plan");
    }

    for (const auto& mismatch : report.wrongSize) {
        const auto found = planned.find(mismatch.path);
        // Only the expected size is compared, which catches a report made against different plan
        // figures. The end test comes first because the iterator is dereferenced right after it.
        if (found == planned.end() || found->second->sizeBytes != mismatch.expected) {
            refuseOption("verificationReport.expectedSize", std::to_string(mismatch.expected) + " for " + mismatch.path,
                         "the size recorded in this job's plan");
        }
    }
    for (const auto& mismatch : report.wrongDigest) {
        const auto found = planned.find(mismatch.path);
        // The algorithm must match as well as the digest text. Both digests are lowercased, so
        // AB12 and ab12 count as equal.
        if (found == planned.end() || found->second->digest.algorithm() != mismatch.algorithm ||
            lowercasedASCII(found->second->digest.hex()) != lowercasedASCII(mismatch.expected)) {
            refuseOption("verificationReport.expectedDigest", mismatch.path, "the digest recorded in this job's plan");
        }
    }

    const auto paths = report.pathsToRefetch();
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& file : plan.files) sizes[file.path] = file.sizeBytes;
    // The total is worked out again from the plan's sizes. If the paths to fetch are 100 and 50
    // bytes long, a report claiming 140 is refused.
    const std::uint64_t total = bytesToRefetch(paths, sizes);
    if (total != report.bytesToRefetch) {
        refuseOption("verificationReport.bytesToRefetch", std::to_string(report.bytesToRefetch),
                     std::to_string(total) + " bytes from this job's plan");
    }

    std::vector<RepairTarget> targets;
    for (const auto& path : paths) {
        // A path becomes a target only if plan validation also produced an entry for it; one
        // without an entry discards the whole list.
        if (!validated.pathsByFile.contains(path)) {
            refuseOption("verificationReport.path", path, "a validated file in this job's plan");
        }
        targets.push_back(RepairTarget{path});
    }
    return targets;
}

}  // namespace corvane
