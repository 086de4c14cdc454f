// Repairing a job from a verification report: every rule a report must meet with the texts of its
// refusal, clean reports that change nothing, stale reports whose files are intact again (they stay
// and are not fetched), and broken files that are removed and fetched again on their own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "downloads/repair/RepairReport.hpp"
#include "downloads/run/JobRun.hpp"
#include "downloads/testing/HubJobFixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Each test brings a job to its end with a real run, takes or edits a verification report, and
// hands it either to validateRepairReport, for the rules alone, or to the manager's repair, for
// the whole path. The outcome is then read from the job's events, the files on disk and the
// requests the hub saw.
class JobRepairs : public HubJobFixture {
public:
    // Set before a test body calls startJob, so that starting a job really runs it. Without a run,
    // finishedJob would have no Finished event to wait for.
    JobRepairs() { run = jobRun(seams()); }

    // A finished job over three files and its clean report.
    DownloadJobID finishedJob() {
        // The three sizes differ, so a byte total tells which files it counts: 300 for
        // config.json, 4000 and 5000 for the other two.
        const auto job = startJob({{"config.json", 300}, {"m/a.safetensors", 4000}, {"m/b.safetensors", 5000}});
        const auto events = eventsToEnd(job);
        // An expectation rather than an assertion, because GoogleTest's fatal assertions return
        // without a value and cannot be used in a function that returns one.
        EXPECT_TRUE(std::holds_alternative<DownloadEvent::Finished>(events.back().value));
        return job;
    }

    // Hashes every file, because the tests that overwrite bytes in place keep the size and a check
    // of sizes alone would still call those files good.
    VerificationReport reportOf(const DownloadJobID& job) {
        return manager->verify(job, VerificationDepth::digestEverything);
    }

    // Collects what the manager holds about the job into the record a report is checked against.
    // Each call builds a new one, which a test can alter to break a rule on the record's side.
    RepairRecord recordOf(const DownloadJobID& job) {
        const auto view = manager->jobView(job);
        return RepairRecord{view->state.plan, view->destinationDirectory, view->state.destinationPath,
                            view->artifactRoot, view->artifactRootIdentity};
    }

    // A file fetched again comes from a separate part file and so brings its own inode. The same
    // number before and after a repair therefore goes with a file that was left in place.
    static std::uint64_t inodeOf(const std::string& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_ino;
    }
};

// Moves a file from `ok` to another category the way a verification pass would list it.
void listAsWrongDigest(VerificationReport& report, const RepoFile& file) {
    // Removed from ok first, since a path may stand in one category only.
    std::erase(report.ok, file.path);
    // The expected digest and its algorithm are copied from the plan, so the entry itself meets
    // the rules. Only the found digest, 64 times 'e', is made up.
    report.wrongDigest.push_back(
        DigestMismatch{file.path, file.digest.algorithm(), file.digest.hex(), std::string(64, 'e')});
    // The total has to follow the listed files: for m/b.safetensors it goes from 0 to 5000.
    report.bytesToRefetch += file.sizeBytes;
}

struct RepairRefusal {
    std::string name;
    // Breaks one rule of a clean report (or of the record it is checked against).
    std::function<void(VerificationReport&, RepairRecord&, const DownloadJobID&)> breakRule;
    // The refusal's field, value and allowed text; "<job>" and "<root>" stand for the job's
    // identifier and its recorded destination.
    std::string field, value, allowed;
};

void PrintTo(const RepairRefusal& c, std::ostream* os) { *os << c.name; }

class RepairRefusals : public JobRepairs, public ::testing::WithParamInterface<RepairRefusal> {};

TEST_P(RepairRefusals, NameTheFieldTheValueAndWhatIsAllowed) {
    const auto& c = GetParam();
    const auto job = finishedJob();
    auto report = reportOf(job);
    auto record = recordOf(job);
    // Starting from a clean report means that a refusal can come only from the rule broken on the
    // next line.
    ASSERT_TRUE(report.isClean());
    c.breakRule(report, record, job);
    // The job's identifier and directory are known only at run time, so the table holds marks for
    // them. Text without a mark comes back unchanged, and a mark is replaced where it first
    // occurs.
    auto substitute = [&](std::string text) {
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"<job>", job.text()}, {"<root>", standardisedPath(destination())}}) {
            if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
        }
        return text;
    };
    try {
        // Called directly rather than through the manager's repair, which takes no record and so
        // could not be given an altered one.
        validateRepairReport(job, report, record);
        ADD_FAILURE() << "accepted";
    } catch (const DownloadError& error) {
        // The pointer is null for any other kind of error, so it is asserted before its fields are
        // read.
        const auto* refusal = std::get_if<DownloadError::InvalidOption>(&error.errorCase());
        ASSERT_TRUE(refusal) << error.what();
        EXPECT_EQ(refusal->name, c.field);
        EXPECT_EQ(refusal->value, substitute(c.value));
        EXPECT_EQ(refusal->allowed, substitute(c.allowed));
    }
}

// Returns a reference into the record, which must outlive its use.
const RepoFile& plannedFile(const RepairRecord& record, const std::string& path) {
    for (const auto& file : record.plan.files) {
        if (file.path == path) return file;
    }
    // There is no file to return a reference to, so a misspelt path throws, and GoogleTest reports
    // the exception as a failure of the test.
    throw std::logic_error("no planned file " + path);
}

INSTANTIATE_TEST_SUITE_P(
    JobRepair, RepairRefusals,
    ::testing::Values(
        RepairRefusal{"anotherJob",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          report.job = DownloadJobID{*Uuid::parse("00000000-0000-0000-0000-000000000001")};
                          // Wrong as well, yet the refusal names the job: the job is compared
                          // before the model.
                          report.model = ModelID{"not examined"};
                      },
                      "verificationReport.job", "00000000-0000-0000-0000-000000000001",
                      "the job being repaired (<job>)"},
        RepairRefusal{"anotherModel",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          report.model = ModelID{"other-model"};
                      },
                      "verificationReport.model", "other-model", "the job plan's model (test-model)"},
        RepairRefusal{"aPlanThatNoLongerValidates",
                      [](VerificationReport&, RepairRecord& record, const DownloadJobID&) {
                          // The path stays the same and only the identity of the directory
                          // differs. The refusal therefore comes from the check of the plan's
                          // destination, and its field is not one of the report's.
                          record.artifactRootIdentity.inode += 1;
                      },
                      "downloadDestination.root", "<root>", "the directory object registered for this job"},
        RepairRefusal{"anotherRecordedRoot",
                      [](VerificationReport&, RepairRecord& record, const DownloadJobID&) {
                          // Only the record changes. The refused value is thus the report's root,
                          // and the allowed text carries the record's path.
                          record.destinationPath = "/elsewhere/model";
                      },
                      "verificationReport.artifactRoot", "<root>",
                      "the job's recorded artifact root (/elsewhere/model)"},
        RepairRefusal{"aPathNotCanonical",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          // It resolves to a planned file, but the spelling alone is enough to
                          // refuse it.
                          report.ok.push_back("m/../config.json");
                      },
                      "verificationReport.path", "m/../config.json", "a canonical repository-relative path"},
        RepairRefusal{"aPathNotPlanned",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          // This path is canonical, so it passes the check on spelling and fails
                          // on the plan.
                          report.missing.push_back("extra.bin");
                      },
                      "verificationReport.path", "extra.bin", "a file in this job's download plan"},
        RepairRefusal{"aPathInTwoCategories",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          // The file stays in ok too. The byte total is left at 0, though a
                          // missing file would add 300, and the refusal still names the path: the
                          // double entry is found before the total is compared.
                          report.missing.push_back("config.json");
                      },
                      "verificationReport.path", "config.json", "one result category per planned file"},
        RepairRefusal{"aPlannedFileLeftOut",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          // Two of the three planned files remain, and a report that is silent
                          // about one is refused rather than read as saying it is intact.
                          std::erase(report.ok, "config.json");
                      },
                      "verificationReport.coverage", "2 files", "all 3 files in this job's plan"},
        RepairRefusal{"aWrongSizeExpectingAnotherSize",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          std::erase(report.ok, "m/a.safetensors");
                          report.wrongSize.push_back(SizeMismatch{"m/a.safetensors", 4001, 12});
                          // The total uses the plan's 4000, not the 4001 claimed above, so that
                          // the expected size is the only thing wrong.
                          report.bytesToRefetch = 4000;
                      },
                      "verificationReport.expectedSize", "4001 for m/a.safetensors",
                      "the size recorded in this job's plan"},
        RepairRefusal{"aWrongDigestExpectingAnotherDigest",
                      [](VerificationReport& report, RepairRecord&, const DownloadJobID&) {
                          std::erase(report.ok, "m/b.safetensors");
                          report.wrongDigest.push_back(
                              DigestMismatch{"m/b.safetensors", DigestAlgorithm::sha256, std::string(64, 'a'), ""});
                          // Kept right for the same reason: the total agrees with the plan and
                          // only the expected digest does not.
                          report.bytesToRefetch = 5000;
                      },
                      "verificationReport.expectedDigest", "m/b.safetensors", "the digest recorded in this job's plan"},
        RepairRefusal{"aWrongDigestOfAnotherAlgorithm",
                      [](VerificationReport& report, RepairRecord& record, const DownloadJobID&) {
                          const auto& file = plannedFile(record, "m/b.safetensors");
                          listAsWrongDigest(report, file);
                          // The digest's text still equals the plan's, which shows that the
                          // algorithm is compared as well as the hexadecimal digits.
                          report.wrongDigest.back().algorithm = DigestAlgorithm::gitBlobSHA1;
                      },
                      "verificationReport.expectedDigest", "m/b.safetensors", "the digest recorded in this job's plan"},
        RepairRefusal{"aByteTotalOffByOne",
                      [](VerificationReport& report, RepairRecord& record, const DownloadJobID&) {
                          listAsWrongDigest(report, plannedFile(record, "m/b.safetensors"));
                          // The plan gives 5000 for the one listed file, so the report now claims
                          // 5001. Even one byte too many is refused.
                          report.bytesToRefetch += 1;
                      },
                      "verificationReport.bytesToRefetch", "5001", "5000 bytes from this job's plan"}),
    [](const auto& info) { return info.param.name; });

TEST_F(JobRepairs, AcceptsADigestDifferingOnlyInCaseAndListsTheFilesInRefetchOrder) {
    const auto job = finishedJob();
    auto report = reportOf(job);
    auto record = recordOf(job);
    listAsWrongDigest(report, plannedFile(record, "m/b.safetensors"));
    auto& expected = report.wrongDigest.back().expected;
    // The cast is needed because toupper is defined only for values of unsigned char and EOF,
    // while a plain char may be negative.
    for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::erase(report.ok, "config.json");
    report.missing.push_back("config.json");
    // Added to the 5000 already counted, which gives 5300 for the two files.
    report.bytesToRefetch += 300;
    // A file outside the plan is accepted here: it adds nothing to the total and does not appear
    // among the targets.
    report.extraneous.push_back("notes.txt");
    // config.json was listed second but is expected first, so the order does not follow the order
    // of the edits.
    EXPECT_EQ(validateRepairReport(job, report, record),
              (std::vector<RepairTarget>{{"config.json"}, {"m/b.safetensors"}}));
}

TEST_F(JobRepairs, ACleanReportChangesNothingAndPublishesNothing) {
    const auto job = finishedJob();
    const auto report = reportOf(job);
    const auto before = manager->jobView(job)->state;
    // Read before the repair, so that an unchanged count afterwards shows nothing was saved, not
    // even an identical state.
    const auto saves = parts.store->saves.load();
    manager->repair(job, report);
    EXPECT_EQ(manager->jobView(job)->runState, JobState::finished);
    EXPECT_EQ(manager->jobView(job)->state.fileStates, before.fileStates);
    EXPECT_EQ(parts.store->saves.load(), saves);
    // The finished run's history is still all there is.
    const auto events = eventsToEnd(job);
    EXPECT_TRUE(std::holds_alternative<DownloadEvent::Finished>(events.back().value));
}

TEST_F(JobRepairs, ARefusedReportLeavesTheJobAsItWas) {
    const auto job = finishedJob();
    auto report = reportOf(job);
    // A clean report must ask for 0 bytes, so 1 is enough to have it refused.
    report.bytesToRefetch = 1;
    const auto saves = parts.store->saves.load();
    EXPECT_THROW(manager->repair(job, report), DownloadError);
    EXPECT_EQ(manager->jobView(job)->runState, JobState::finished);
    EXPECT_EQ(parts.store->saves.load(), saves);
}

TEST_F(JobRepairs, ADeletedFileAndItsStalePartAreFetchedAloneAndTheJobFinishes) {
    const auto job = finishedJob();
    const std::string lost = destination() + "/m/a.safetensors";
    fs::remove(lost);
    { std::ofstream(lost + ".corvane-part", std::ios::binary) << "stale bytes"; }
    // Taken after the deletion. The part file beside the lost name holds 11 bytes that are no
    // prefix of the content, so resuming from it would end in a wrong digest.
    const auto report = reportOf(job);
    ASSERT_EQ(report.missing, std::vector<std::string>{"m/a.safetensors"});
    // Forgets the requests of the first run, so that the paths read below are those of the repair
    // alone.
    standIn.clearRequests();
    manager->repair(job, report);
    const auto events = eventsToEnd(job);
    ASSERT_TRUE(std::holds_alternative<DownloadEvent::Finished>(events.back().value)) << eventKind(events.back());
    EXPECT_EQ(resolvedPaths(), std::vector<std::string>{"m/a.safetensors"});
    EXPECT_EQ(readAll(lost), contents["m/a.safetensors"]);
    EXPECT_FALSE(fs::exists(lost + ".corvane-part"));
    EXPECT_EQ(manager->jobView(job)->runState, JobState::finished);
}

TEST_F(JobRepairs, AFileWithOtherBytesIsRemovedAndFetchedAgain) {
    const auto job = finishedJob();
    const std::string damaged = destination() + "/m/b.safetensors";
    {
        // Opened for reading and writing, the file is not truncated. Two bytes change and the size
        // stays 5000, so the report lists it under wrongDigest and not under wrongSize.
        std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(100);
        out.put('\x01');
        out.put('\x02');
    }
    const auto report = reportOf(job);
    ASSERT_EQ(report.wrongDigest.size(), 1u);
    standIn.clearRequests();
    manager->repair(job, report);
    const auto events = eventsToEnd(job);
    ASSERT_TRUE(std::holds_alternative<DownloadEvent::Finished>(events.back().value)) << eventKind(events.back());
    EXPECT_EQ(resolvedPaths(), std::vector<std::string>{"m/b.safetensors"});
    EXPECT_EQ(readAll(damaged), contents["m/b.safetensors"]);
}

// A report taken during a passing read error (or before a file was put back) names files that are
// intact now: they are looked at again first and stay, with the same inode, and are not fetched.
TEST_F(JobRepairs, AStaleReportKeepsTheFilesThatMatchNow) {
    const auto job = finishedJob();
    auto report = reportOf(job);
    auto record = recordOf(job);
    listAsWrongDigest(report, plannedFile(record, "m/b.safetensors"));
    std::erase(report.ok, "config.json");
    report.unreadable["config.json"] = "Input/output error";
    // Unreadable files count towards the total too: 5000 for the wrong digest and 300 for this
    // one.
    report.bytesToRefetch += 300;
    const auto inodeB = inodeOf(destination() + "/m/b.safetensors");
    const auto inodeConfig = inodeOf(destination() + "/config.json");
    standIn.clearRequests();
    manager->repair(job, report);
    const auto events = eventsToEnd(job);
    ASSERT_TRUE(std::holds_alternative<DownloadEvent::Finished>(events.back().value)) << eventKind(events.back());
    // The job still runs to Finished, but both listed files matched when they were looked at
    // again, so nothing was asked of the hub.
    EXPECT_TRUE(resolvedPaths().empty());
    EXPECT_EQ(inodeOf(destination() + "/m/b.safetensors"), inodeB);
    EXPECT_EQ(inodeOf(destination() + "/config.json"), inodeConfig);
    EXPECT_EQ(manager->jobView(job)->state.fileStates.at("m/b.safetensors").kind(), "verified");
}

// A file of the right size but other bytes is not saved by its size alone.
TEST_F(JobRepairs, AStaleReportChecksTheDigestAfterTheSize) {
    const auto job = finishedJob();
    const std::string damaged = destination() + "/config.json";
    {
        std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
        out.put('\x00');
        out.put('\x7f');
    }
    auto report = reportOf(job);
    ASSERT_EQ(report.wrongDigest.size(), 1u);
    // Reported as unreadable instead: still the digest decides.
    report.wrongDigest.clear();
    // The total needs no change, because the file counts its 300 bytes in either category.
    report.unreadable["config.json"] = "Input/output error";
    standIn.clearRequests();
    manager->repair(job, report);
    const auto events = eventsToEnd(job);
    ASSERT_TRUE(std::holds_alternative<DownloadEvent::Finished>(events.back().value)) << eventKind(events.back());
    EXPECT_EQ(resolvedPaths(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(readAll(damaged), contents["config.json"]);
}

TEST_F(JobRepairs, ARunningJobAndAnUnknownJobAreRefused) {
    options.maximumConcurrentFiles = 1;
    standIn.setOverride([](const httplib::Request& request, httplib::Response&) {
        if (request.target.find("/resolve/") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
    });
    const auto job = startJob({{"a.bin", 10}});
    // It covers no planned file and would fail validation, but the error expected below is the
    // running job: that is decided before the report's contents.
    auto report = VerificationReport{};
    report.job = job;
    try {
        manager->repair(job, report);
        ADD_FAILURE() << "accepted";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError(DownloadError::JobAlreadyRunning{job}));
    }
    const auto other = DownloadJobID::random();
    try {
        // The report still names the running job, so the refusal rests on the identifier passed
        // here.
        manager->repair(other, report);
        ADD_FAILURE() << "accepted";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError(DownloadError::UnknownJob{other}));
    }
    // Waits for the delayed run to end, so that it is not still working when the fixture is taken
    // down.
    eventsToEnd(job);
}

}  // namespace
}  // namespace corvane
