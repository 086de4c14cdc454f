// The comparison of a restore's four sources, the plausibility of restored progress, and the
// recovery issues made from findings and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "app/orchestration/RestoreCrossCheck.hpp"
#include "downloads/testing/DownloadTestSupport.hpp"

namespace corvane {
namespace {

// Compares the saved job records before and after a restore with the manager's report and its
// summaries, and checks the exact sentences found for each job. The helpers build records,
// progress and summaries that agree with one another; cleanRestore() combines them into a restore
// without findings, and each case then disturbs that base. Further tables and tests cover the
// plausibility of restored progress and the recovery issues built from findings or from a reported
// failure. Jobs are numbered by one digit that completes a fixed UUID, so n has to stay between 0
// and 9.
DownloadJobID crossCheckJob(int n) {
    return DownloadJobID{*Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n))};
}

// The two files add up to 10 + 90 = 100 bytes, and crossCheckProgress() repeats these totals, so
// the two helpers have to change together. Times are fixed rather than read from the clock, which
// makes two records built for the same job equal.
DownloadJobState crossCheckRecord(const DownloadJobID& job) {
    DownloadJobState state;
    state.job = job;
    state.plan = testDownloadPlan({{"index.json", 10}, {"units/a.bin", 90}});
    state.plan.model = ModelID::deepseekV41Flash;
    state.destinationPath = "/models/dest";
    state.runState = JobState::paused;
    state.createdAt = SystemTime(std::chrono::seconds(1000));
    state.updatedAt = SystemTime(std::chrono::seconds(2000));
    return state;
}

// The byte buckets account for the whole plan: 10 verified + 90 remaining = 100. One of the two
// files is verified, which leaves room for at most one failed file.
DownloadProgress crossCheckProgress(const DownloadJobID& job) {
    DownloadProgress progress;
    progress.job = job;
    progress.planTotalBytes = 100;
    progress.verifiedBytes = 10;
    progress.remainingBytes = 90;
    progress.filesTotal = 2;
    progress.filesVerified = 1;
    progress.networkBytes = 10;
    return progress;
}

// The model and the paused state repeat those of crossCheckRecord(); a difference in either is a
// finding of its own.
DownloadJobSummary crossCheckSummary(const DownloadJobID& job) {
    return DownloadJobSummary{job, ModelID::deepseekV41Flash, JobState::paused, crossCheckProgress(job)};
}

// The four sources in the order crossCheckRestore() takes them: records before the restore, the
// manager's report, records after it, and the summaries the manager exposes.
struct CrossCheckInputs {
    DownloadJobRecords before;
    DownloadRestoreReport report;
    DownloadJobRecords after;
    DownloadJobSummaries summaries;
};

// One saved job restored cleanly: the base every case changes one thing of.
CrossCheckInputs cleanRestore() {
    CrossCheckInputs inputs;
    const auto job = crossCheckJob(1);
    inputs.before[job] = crossCheckRecord(job);
    inputs.after[job] = crossCheckRecord(job);
    // A job reported as restored also needs a record afterwards and a summary; taking away either
    // one produces a finding.
    inputs.report.restoredJobs = {job};
    inputs.summaries[job] = crossCheckSummary(job);
    return inputs;
}

// The expected sentences are keyed by job number, and their order within a job matters. An empty
// map means that the restore must give no findings.
struct CrossCheckCase {
    const char* name;
    std::function<void(CrossCheckInputs&)> change;
    std::map<int, std::vector<std::string>> expected;
};

class RestoreCrossCheckRules : public ::testing::TestWithParam<CrossCheckCase> {};

TEST_P(RestoreCrossCheckRules, FindsTheExpectedSentences) {
    auto inputs = cleanRestore();
    GetParam().change(inputs);
    const auto result = crossCheckRestore(inputs.before, inputs.report, inputs.after, inputs.summaries);
    std::map<DownloadJobID, std::vector<std::string>> expected;
    // Job numbers are turned into ids here so that the whole map can be compared: a stray finding
    // for another job fails the case just as a missing sentence does.
    for (const auto& [n, sentences] : GetParam().expected) expected[crossCheckJob(n)] = sentences;
    EXPECT_EQ(result.findings, expected);
}

// These ids are at namespace scope so that the capture-less lambdas in the tables can use them.
const auto one = crossCheckJob(1);
const auto two = crossCheckJob(2);

// Sentences are expected in the order the checks report them. In the path case,
// "/models/./x/../dest/" comes down to "/models/dest" once the dot, the "x/.." pair and the
// trailing slash are dropped, so it is no change of destination. A job listed three times as
// restored gives one sentence, not two.
INSTANTIATE_TEST_SUITE_P(
    Findings, RestoreCrossCheckRules,
    ::testing::Values(
        CrossCheckCase{"CleanRestoreHasNoFindings", [](CrossCheckInputs&) {}, {}},
        CrossCheckCase{"PathVariantsNameTheSameFolder",
                       [](CrossCheckInputs& in) { in.after[one].destinationPath = "/models/./x/../dest/"; },
                       {}},
        CrossCheckCase{"RecordCreatedByRestoreAndReported",
                       [](CrossCheckInputs& in) {
                           // Job 2 is missing from the earlier records only. Reporting it as
                           // restored and giving it a summary keeps the findings about omission
                           // and a missing summary out, which leaves the two about its sudden
                           // appearance.
                           in.after[two] = crossCheckRecord(two);
                           in.report.restoredJobs.push_back(two);
                           in.summaries[two] = crossCheckSummary(two);
                       },
                       {{2,
                         {"restoration created durable state for a job that did not exist before",
                          "the manager reported a job that was not in durable state"}}}},
        CrossCheckCase{"RecordRemovedByRestore",
                       [](CrossCheckInputs& in) {
                           // The report still lists the job as restored, so the missing record is
                           // noticed twice: once against the earlier records and once against the
                           // report.
                           in.after.erase(one);
                       },
                       {{1,
                         {"restoration removed this durable job instead of accounting for it",
                          "the manager restored this job without post-restore durable state"}}}},
        CrossCheckCase{"ImmutableFieldsChanged",
                       [](CrossCheckInputs& in) {
                           auto& a = in.after[one];
                           a.plan.repo.revision = "ffffffffffffffffffffffffffffffffffffffff";
                           a.destinationPath = "/models/other";
                           a.artifactRootInode = 7;
                           a.options.retry.maximumAttempts += 1;
                           a.createdAt += std::chrono::seconds(1);
                           // The five changes above each give a sentence, but this one and the
                           // next give none: the update time and the per-file states may differ
                           // after a restore.
                           a.updatedAt += std::chrono::seconds(5);
                           a.fileStates["x"] = FileState{FileState::Pending{}};
                       },
                       {{1,
                         {"the manager changed this job's immutable download plan",
                          "the manager changed this job's destination path",
                          "the manager changed this job's physical artifact identity",
                          "the manager changed this job's transfer options",
                          "the manager changed this job's creation time"}}}},
        CrossCheckCase{"RestoredTwiceCountsOnce",
                       [](CrossCheckInputs& in) { in.report.restoredJobs = {one, one, one}; },
                       {{1, {"the manager reported this job restored more than once"}}}},
        CrossCheckCase{"FailureRepeatedWithOtherDestinationAndChangedState",
                       [](CrossCheckInputs& in) {
                           // With the restored entry and the summary left in place, the case would
                           // also give the findings for a job both restored and failed.
                           in.report.restoredJobs.clear();
                           in.summaries.clear();
                           // The first destination differs from the record's "/models/dest" by a
                           // trailing slash alone and counts as the same folder. The second,
                           // "/elsewhere", is what brings up the destination sentence, so later
                           // failures are checked as well as the first.
                           in.report.failures = {{one, "/models/dest/", "first"}, {one, "/elsewhere", "second"}};
                           // The earlier record still says paused, so this is a change of durable
                           // state alongside a reported failure.
                           in.after[one].runState = JobState::failed;
                       },
                       {{1,
                         {"the manager reported more than one failure for this job",
                          "the restore failure names a different destination path",
                          "the manager changed durable state while reporting restoration failure"}}}},
        CrossCheckCase{"BothRestoredAndFailed",
                       [](CrossCheckInputs& in) { in.report.failures = {{one, "/models/dest", "no"}}; },
                       {{1, {"the manager reported this job as both restored and failed"}}}},
        CrossCheckCase{"OmittedFromReport",
                       [](CrossCheckInputs& in) {
                           // The summary has to go together with the report entry, because a
                           // summary for a job not reported as restored is a finding in itself.
                           in.report.restoredJobs.clear();
                           in.summaries.clear();
                       },
                       {{1, {"the manager omitted this saved job from its restore report"}}}},
        CrossCheckCase{"RestoredWithoutSummary", [](CrossCheckInputs& in) { in.summaries.clear(); },
                       {{1, {"the manager restored this job without a summary"}}}},
        CrossCheckCase{"SummaryForUnreportedJob",
                       [](CrossCheckInputs& in) {
                           // Job 2 is present before and after, and its failure names the recorded
                           // destination, so the summary is the one thing out of place. Job 1
                           // stays cleanly restored and must add nothing.
                           in.before[two] = crossCheckRecord(two);
                           in.after[two] = crossCheckRecord(two);
                           in.report.failures = {{two, "/models/dest", "no"}};
                           in.summaries[two] = crossCheckSummary(two);
                       },
                       {{2, {"the manager exposed a summary for a job not reported restored"}}}},
        CrossCheckCase{"SummaryDisagreesWithRecord",
                       [](CrossCheckInputs& in) {
                           auto& s = in.summaries[one];
                           s.model = ModelID::kimiK3;
                           s.progress.job = two;
                           // This one change gives the last two sentences: 99 disagrees with the
                           // plan's 100 bytes, and the buckets, still 10 + 90 = 100, no longer add
                           // up to the stated total.
                           s.progress.planTotalBytes = 99;
                       },
                       {{1,
                         {"the restored summary names a different model",
                          "the restored summary carries another job identity",
                          "the restored summary disagrees with the download plan",
                          "the restored progress byte buckets do not account for the download plan"}}}},
        CrossCheckCase{"SummaryRunningWhileRecordPaused",
                       [](CrossCheckInputs& in) { in.summaries[one].state = JobState::running; },
                       {{1,
                         {"the restored summary says running, but durable state says paused",
                          "the manager returned an active or unverified lifecycle state after a zero-network restore"}}}},
        CrossCheckCase{"RecordWithoutRunState",
                       [](CrossCheckInputs& in) {
                           // Both records lose their state so that they still agree with each
                           // other; the remaining mismatch is with the paused summary, and the
                           // absent state is printed as <missing>.
                           in.before[one].runState.reset();
                           in.after[one].runState.reset();
                       },
                       {{1, {"the restored summary says paused, but durable state says <missing>"}}}},
        CrossCheckCase{"FailedAndCancelledSummariesAreQuiet",
                       [](CrossCheckInputs& in) {
                           // Cancelled is set in both records and in the summary, so nothing
                           // disagrees, and a cancelled job is not taken for an active one after
                           // the restore.
                           in.after[one].runState = JobState::cancelled;
                           in.before[one].runState = JobState::cancelled;
                           in.summaries[one].state = JobState::cancelled;
                       },
                       {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With two failures for one job, the entry kept is the one that comes first in the report,
// "/first", and the later one does not overwrite it.
TEST(RestoreCrossCheck, KeepsTheFirstFailureOfEachJob) {
    auto inputs = cleanRestore();
    inputs.report.restoredJobs.clear();
    inputs.summaries.clear();
    inputs.report.failures = {{one, "/first", "a"}, {one, "/second", "b"}};
    const auto result = crossCheckRestore(inputs.before, inputs.report, inputs.after, inputs.summaries);
    ASSERT_TRUE(result.firstFailures.contains(one));
    EXPECT_EQ(result.firstFailures.at(one).destinationPath, "/first");
}

// The change is applied to progress that fits the plan. The expected value is the single sentence
// of the first check that fails, or std::nullopt when the progress is plausible.
struct ProgressCase {
    const char* name;
    std::function<void(DownloadProgress&)> change;
    std::optional<std::string> expected;
};

class RestoredProgressTests : public ::testing::TestWithParam<ProgressCase> {};

// The plan stays as built and only the progress is altered, so a case can bring the two out of
// step from one side.
TEST_P(RestoredProgressTests, GivesTheFirstFailingSentence) {
    const auto plan = crossCheckRecord(one).plan;
    auto progress = crossCheckProgress(one);
    GetParam().change(progress);
    EXPECT_EQ(validateRestoredProgress(progress, plan), GetParam().expected);
}

constexpr double crossCheckInfinity = std::numeric_limits<double>::infinity();
constexpr auto crossCheckMax = std::numeric_limits<std::uint64_t>::max();

// The limits follow from the base values of 2 files, 1 verified and 10 network bytes. Two failed
// files exceed the 2 - 1 = 1 unverified file, 3 verified exceed the total of 2, and 11 wasted
// bytes exceed the 10 received. The count of fetched but unverified files is not checked, so 99
// passes. NaN needs a test for finite values, since comparing it with zero is false either way.
INSTANTIATE_TEST_SUITE_P(
    Progress, RestoredProgressTests,
    ::testing::Values(
        ProgressCase{"Plausible", [](DownloadProgress&) {}, std::nullopt},
        ProgressCase{"NegativeZeroEstimatePasses", [](DownloadProgress& p) { p.estimatedTimeRemaining = -0.0; },
                     std::nullopt},
        ProgressCase{"NegativeZeroRatesPass",
                     [](DownloadProgress& p) {
                         // Negative zero compares equal to zero, so it is not a negative rate or
                         // time; a check on the sign bit would wrongly reject it.
                         p.smoothedBytesPerSecond = -0.0;
                         p.elapsed = -0.0;
                     },
                     std::nullopt},
        ProgressCase{"BucketsShort", [](DownloadProgress& p) { p.remainingBytes = 80; },
                     "the restored progress byte buckets do not account for the download plan"},
        ProgressCase{"BucketsOverflowEvenWhenWrappedSumMatches",
                     [](DownloadProgress& p) {
                         // 10 + (2^64 - 1) + 91 wraps to exactly 100.
                         p.inFlightBytes = crossCheckMax;
                         // In unsigned arithmetic 10 plus the maximum leaves 9, and 9 + 91 gives
                         // the planned 100. A plain sum would therefore accept these buckets, so
                         // the addition itself has to detect the overflow.
                         p.remainingBytes = 91;
                     },
                     "the restored progress byte buckets do not account for the download plan"},
        ProgressCase{"FileCountDisagrees", [](DownloadProgress& p) { p.filesTotal = 3; },
                     "the restored progress file count disagrees with the download plan"},
        ProgressCase{"NegativeVerifiedFiles", [](DownloadProgress& p) { p.filesVerified = -1; },
                     "the restored progress carries impossible file counters"},
        ProgressCase{"MoreVerifiedThanTotal", [](DownloadProgress& p) { p.filesVerified = 3; },
                     "the restored progress carries impossible file counters"},
        ProgressCase{"FailedExceedsUnverified", [](DownloadProgress& p) { p.filesFailed = 2; },
                     "the restored progress carries impossible file counters"},
        ProgressCase{"FetchedUnverifiedIsNotTested", [](DownloadProgress& p) { p.filesFetchedUnverified = 99; },
                     std::nullopt},
        ProgressCase{"WasteExceedsNetwork", [](DownloadProgress& p) { p.wastedBytes = 11; },
                     "the restored progress reports more wasted bytes than network bytes"},
        ProgressCase{"InfiniteSmoothedRate",
                     [](DownloadProgress& p) { p.smoothedBytesPerSecond = crossCheckInfinity; },
                     "the restored progress carries an invalid rate or elapsed time"},
        ProgressCase{"NegativeElapsed", [](DownloadProgress& p) { p.elapsed = -1; },
                     "the restored progress carries an invalid rate or elapsed time"},
        ProgressCase{"NaNInstantaneousRate", [](DownloadProgress& p) { p.instantaneousBytesPerSecond = std::nan(""); },
                     "the restored progress carries an invalid rate or elapsed time"},
        ProgressCase{"NegativeEstimate", [](DownloadProgress& p) { p.estimatedTimeRemaining = -1; },
                     "the restored progress carries an invalid time estimate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreRecoveryIssues, JoinFindingsAndPreferTheFailureDestination) {
    auto inputs = cleanRestore();
    // The job also stays in the restored list, so this failure gives two findings: a destination
    // other than the recorded one, and a job both restored and failed.
    inputs.report.failures = {{one, "/failed/here", "no"}};
    // Running adds two more sentences: it contradicts the paused record, and it is an active state
    // after a restore that used no network.
    inputs.summaries[one].state = JobState::running;
    const auto result = crossCheckRestore(inputs.before, inputs.report, inputs.after, inputs.summaries);
    const auto issue = recoveryIssue(result.findings.at(one), one, inputs.before, inputs.after, result.firstFailures);
    EXPECT_EQ(issue.job, one);
    EXPECT_EQ(issue.model, ModelID::deepseekV41Flash);
    // The destination named by the failure wins over the "/models/dest" in both records.
    EXPECT_EQ(issue.destinationPath, "/failed/here");
    // All four findings are joined with "; " in the order they were found.
    EXPECT_EQ(issue.reason,
              "the restore failure names a different destination path; the manager reported this job as both "
              "restored and failed; the restored summary says running, but "
              "durable state says paused; the manager returned an active or unverified lifecycle state after a "
              "zero-network restore");
}

// With no records and no failures to draw on, the issue is still made: the model stays unset, the
// destination is empty, and a single finding is used as the reason without a separator.
TEST(RestoreRecoveryIssues, WithoutAnyRecordCarryNoModelAndNoDestination) {
    const auto issue = recoveryIssue(std::vector<std::string>{"x"}, two, {}, {}, {});
    EXPECT_EQ(issue.model, std::nullopt);
    EXPECT_EQ(issue.destinationPath, "");
    EXPECT_EQ(issue.reason, "x");
}

// The two records name different models on purpose: the one after the restore is preferred, and
// the one before it is used when no later record exists. Destination and reason come from the
// failure, not from the record's "/models/dest".
TEST(RestoreRecoveryIssues, FromAFailureTakeItsReasonAndTheRecordsModel) {
    DownloadJobRecords before;
    before[one] = crossCheckRecord(one);
    before[one].plan.model = ModelID::kimiK3;
    DownloadJobRecords after;
    after[one] = crossCheckRecord(one);
    const auto issue = recoveryIssue(DownloadRestoreFailure{one, "/d", "folder is gone"}, before, after);
    EXPECT_EQ(issue, (DownloadRecoveryIssue{one, ModelID::deepseekV41Flash, "/d", "folder is gone"}));
    const auto onlyBefore = recoveryIssue(DownloadRestoreFailure{one, "/d", "r"}, before, {});
    EXPECT_EQ(onlyBefore.model, ModelID::kimiK3);
}

}  // namespace
}  // namespace corvane
