/*
 * Compares the durable records before and after a restore with the manager's report and summaries,
 * and turns disagreements into recovery issues. crossCheckRestore first reduces the report to sets
 * of restored and failed jobs, then runs set comparisons and per-job comparisons that write into
 * one RestoreFindingsBook. The recoveryIssue overloads later build an issue either from a job's
 * findings or directly from a reported failure. Sentences appear in the order the rules run, so
 * moving a rule changes the joined reason text.
 */
#include "app/orchestration/RestoreCrossCheck.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace corvane {

namespace {

// Writes through a reference to the caller's map, so that map must outlive the book.
class RestoreFindingsBook {
public:
    explicit RestoreFindingsBook(std::map<DownloadJobID, std::vector<std::string>>& findings) : findings_(findings) {}

    void add(const DownloadJobID& job, std::string sentence) {
        auto& list = findings_[job];
        // The same sentence is kept once per job: a job listed three times as restored breaks the
        // rule twice but gets one sentence. The search has to precede the move, which empties the
        // string.
        if (std::find(list.begin(), list.end(), sentence) == list.end()) list.push_back(std::move(sentence));
    }

private:
    std::map<DownloadJobID, std::vector<std::string>>& findings_;
};

// `b` is the record before the restore and `a` the one after. The run state is not compared here;
// for restored jobs compareRestoredSummary checks it against the summary instead.
void compareRecords(RestoreFindingsBook& book, const DownloadJobID& job, const DownloadJobState& b,
                    const DownloadJobState& a) {
    if (b.plan != a.plan) book.add(job, "the manager changed this job's immutable download plan");
    // Paths go through namesSameFolder instead of a plain string comparison, as what matters is
    // the folder they name.
    if (!namesSameFolder(b.destinationPath, a.destinationPath))
        book.add(job, "the manager changed this job's destination path");
    // Path, device and inode are taken together, so a folder replaced by another at the same path
    // is still noticed when its inode differs.
    if (b.artifactRootPath != a.artifactRootPath || b.artifactRootDevice != a.artifactRootDevice ||
        b.artifactRootInode != a.artifactRootInode)
        book.add(job, "the manager changed this job's physical artifact identity");
    if (b.options != a.options) book.add(job, "the manager changed this job's transfer options");
    if (b.createdAt != a.createdAt) book.add(job, "the manager changed this job's creation time");
}

// Holds a restored job's summary against the record after the restore, not the one before, because
// both should describe the same present state.
void compareRestoredSummary(RestoreFindingsBook& book, const DownloadJobID& job, const DownloadJobSummary& s,
                            const DownloadJobState& a) {
    if (s.model != a.plan.model) book.add(job, "the restored summary names a different model");
    if (s.progress.job != job) book.add(job, "the restored summary carries another job identity");
    if (s.progress.planTotalBytes != a.plan.totalBytes())
        book.add(job, "the restored summary disagrees with the download plan");
    if (auto sentence = validateRestoredProgress(s.progress, a.plan)) book.add(job, std::move(*sentence));
    // A missing run state is a disagreement too and is printed as "<missing>".
    if (!a.runState || *a.runState != s.state) {
        book.add(job, "the restored summary says " + std::string(rawName(s.state)) + ", but durable state says " +
                          (a.runState ? std::string(rawName(*a.runState)) : std::string("<missing>")));
    }
    // A restore starts no transfer, so only paused, failed and cancelled are accepted. A job
    // reported as running gets this sentence even when its durable record says running as well.
    if (s.state != JobState::paused && s.state != JobState::failed && s.state != JobState::cancelled)
        book.add(job, "the manager returned an active or unverified lifecycle state after a zero-network restore");
}

// The finiteness test is needed for NaN, which is not less than zero and would pass the second
// test alone.
bool finiteAndNotNegativeRestoreCrossCheck(double value) { return std::isfinite(value) && !(value < 0); }

// The order of the arguments sets the preference. The pointer leads into one of the two maps and
// is valid only as long as that entry exists; null means neither has the job.
const DownloadJobState* recordOf(const DownloadJobID& job, const DownloadJobRecords& primary,
                                 const DownloadJobRecords& secondary) {
    if (auto found = primary.find(job); found != primary.end()) return &found->second;
    if (auto found = secondary.find(job); found != secondary.end()) return &found->second;
    return nullptr;
}

}  // namespace

RestoreCrossCheck crossCheckRestore(const DownloadJobRecords& before, const DownloadRestoreReport& report,
                                    const DownloadJobRecords& after, const DownloadJobSummaries& summaries) {
    RestoreCrossCheck result;
    RestoreFindingsBook book(result.findings);

    const std::set<DownloadJobID> restored(report.restoredJobs.begin(), report.restoredJobs.end());
    std::set<DownloadJobID> failed;
    // Failures that concern a record file are kept out of this set, so the rules on failed jobs do
    // not apply to them.
    for (const auto& failure : report.failures)
        if (!failure.recordFile) failed.insert(failure.job);
    // The union of both outcomes, used below to find saved jobs the report left out and reported
    // jobs that were never saved.
    std::set<DownloadJobID> reported = restored;
    reported.insert(failed.begin(), failed.end());

    for (const auto& [job, record] : after)
        if (!before.contains(job))
            book.add(job, "restoration created durable state for a job that did not exist before");
    for (const auto& [job, record] : before)
        if (!after.contains(job)) book.add(job, "restoration removed this durable job instead of accounting for it");
    // Only jobs present on both sides are compared; a job missing from one side already has its
    // sentence from the loops above.
    for (const auto& [job, b] : before)
        if (auto a = after.find(job); a != after.end()) compareRecords(book, job, b, a->second);

    std::set<DownloadJobID> seenRestored;
    // Walks the report's list and not the `restored` set, where duplicates have already vanished.
    for (const auto& job : report.restoredJobs)
        if (!seenRestored.insert(job).second) book.add(job, "the manager reported this job restored more than once");

    std::set<DownloadJobID> seenFailed;
    for (const auto& failure : report.failures) {
        // A record file that could not be read is in neither listing: it is reported as it stands.
        if (failure.recordFile) continue;
        if (!seenFailed.insert(failure.job).second)
            book.add(failure.job, "the manager reported more than one failure for this job");
        // try_emplace leaves an existing entry alone, so the first failure stays even when the
        // manager reports several for one job.
        result.firstFailures.try_emplace(failure.job, failure);
        if (auto b = before.find(failure.job);
            b != before.end() && !namesSameFolder(failure.destinationPath, b->second.destinationPath))
            book.add(failure.job, "the restore failure names a different destination path");
    }

    for (const auto& job : failed) {
        auto b = before.find(job);
        auto a = after.find(job);
        // A failed restore must leave the record as it was. The whole records are compared here,
        // so a job may get this sentence beside a more specific one from compareRecords.
        if (b != before.end() && a != after.end() && b->second != a->second)
            book.add(job, "the manager changed durable state while reporting restoration failure");
    }
    for (const auto& job : failed)
        if (restored.contains(job)) book.add(job, "the manager reported this job as both restored and failed");
    for (const auto& [job, record] : before)
        if (!reported.contains(job)) book.add(job, "the manager omitted this saved job from its restore report");
    for (const auto& job : reported)
        if (!before.contains(job)) book.add(job, "the manager reported a job that was not in durable state");
    for (const auto& job : restored)
        if (!summaries.contains(job)) book.add(job, "the manager restored this job without a summary");
    for (const auto& [job, summary] : summaries)
        if (!restored.contains(job)) book.add(job, "the manager exposed a summary for a job not reported restored");

    for (const auto& job : restored) {
        auto a = after.find(job);
        if (a == after.end()) {
            book.add(job, "the manager restored this job without post-restore durable state");
            // Without a record after the restore there is nothing to hold the summary against.
            continue;
        }
        if (auto s = summaries.find(job); s != summaries.end()) compareRestoredSummary(book, job, s->second, a->second);
    }

    for (auto it = result.findings.begin(); it != result.findings.end();) {
        if (it->second.empty())
            it = result.findings.erase(it);
        else
            ++it;
    }
    return result;
}

// The order of the tests matters, as later ones rely on earlier ones and only the first failing
// one is reported.
std::optional<std::string> validateRestoredProgress(const DownloadProgress& progress, const DownloadPlan& plan) {
    if (!progress.isBalanced()) return "the restored progress byte buckets do not account for the download plan";
    // The negative check comes before the cast, which would turn -1 into a huge unsigned count.
    if (progress.filesTotal < 0 || static_cast<std::uint64_t>(progress.filesTotal) != plan.files.size())
        return "the restored progress file count disagrees with the download plan";
    // Subtracting avoids the overflow that adding verified and failed could cause. With 10 files,
    // 7 verified and 4 failed, 10 - 7 = 3 is less than 4, so the counters are impossible. The
    // earlier conditions keep the difference from being negative.
    if (progress.filesVerified < 0 || progress.filesFailed < 0 || progress.filesVerified > progress.filesTotal ||
        progress.filesTotal - progress.filesVerified < progress.filesFailed)
        return "the restored progress carries impossible file counters";
    // Wasted bytes are a part of the network bytes, so they may equal but not exceed them.
    if (progress.networkBytes < progress.wastedBytes)
        return "the restored progress reports more wasted bytes than network bytes";
    if (!finiteAndNotNegativeRestoreCrossCheck(progress.instantaneousBytesPerSecond) ||
        !finiteAndNotNegativeRestoreCrossCheck(progress.smoothedBytesPerSecond) ||
        !finiteAndNotNegativeRestoreCrossCheck(progress.elapsed))
        return "the restored progress carries an invalid rate or elapsed time";
    // A missing estimate is accepted; only a present one has to be finite and not negative.
    if (progress.estimatedTimeRemaining && !finiteAndNotNegativeRestoreCrossCheck(*progress.estimatedTimeRemaining))
        return "the restored progress carries an invalid time estimate";
    return std::nullopt;
}

DownloadRecoveryIssue recoveryIssue(const std::vector<std::string>& findings, const DownloadJobID& job,
                                    const DownloadJobRecords& before, const DownloadJobRecords& after,
                                    const std::map<DownloadJobID, DownloadRestoreFailure>& firstFailures) {
    DownloadRecoveryIssue issue;
    issue.job = job;
    // The record after the restore is preferred; the one before still supplies the model when the
    // restore removed the job.
    const DownloadJobState* record = recordOf(job, after, before);
    if (record) issue.model = record->plan.model;
    if (auto failure = firstFailures.find(job); failure != firstFailures.end())
        issue.destinationPath = failure->second.destinationPath;
    else if (record)
        issue.destinationPath = record->destinationPath;
    for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i > 0) issue.reason += "; ";
        issue.reason += findings[i];
    }
    return issue;
}

DownloadRecoveryIssue recoveryIssue(const DownloadRestoreFailure& failure, const DownloadJobRecords& before,
                                    const DownloadJobRecords& after) {
    DownloadRecoveryIssue issue{failure.job, std::nullopt, failure.destinationPath, failure.reason};
    // The model stays empty when neither set of records knows the job; path and reason come from
    // the failure in any case.
    if (const DownloadJobState* record = recordOf(failure.job, after, before)) issue.model = record->plan.model;
    return issue;
}

}  // namespace corvane
