/*
 * Hands the registry of installed copies proofs that a download already checked its files, and
 * follows each proof until it is recorded, kept waiting or refused. A proof goes into a queue, is
 * matched with a copy found by a scan, and is passed to a replaceable operation whose record must
 * state a full verification. Success updates the report and leads to another scan; failure becomes
 * an outcome text under the copy's path. The work runs through the harness, so settle() has to
 * come between handing over a proof and looking at the result.
 */
#include <gtest/gtest.h>

#include "app/testing/InstalledCopyHarness.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {
namespace {

using testing::InstalledCopyHarness;

// Forwards to a ledger and remembers which records were forgotten.
class ForgetfulnessRecordingLedger final : public ArtifactVerificationLedger {
public:
    // Shares ownership of the wrapped ledger, so records written through this object are visible
    // to other holders of the inner one.
    explicit ForgetfulnessRecordingLedger(std::shared_ptr<ArtifactVerificationLedger> inner)
        : inner_(std::move(inner)) {}
    void record(const ArtifactVerificationRecord& record) override { inner_->record(record); }
    std::optional<ArtifactVerificationRecord> verification(const ArtifactVerificationLookup& lookup) override {
        return inner_->verification(lookup);
    }
    std::optional<ArtifactVerificationRecord> storedRecord(const std::string& rootPath) const override {
        return inner_->storedRecord(rootPath);
    }
    std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) const override {
        return inner_->carryForwardCandidate(rootPath);
    }
    void removeRecord(const std::string& rootPath) override {
        // The path is noted before the call is forwarded, so an attempt is remembered even if the
        // inner ledger throws. Repeated removals stay in the list, which lets a test tell one
        // removal from two.
        forgotten.push_back(rootPath);
        inner_->removeRecord(rootPath);
    }
    std::vector<std::string> forgotten;

private:
    std::shared_ptr<ArtifactVerificationLedger> inner_;
};

// Makes a proof for the given copy whose path ends in an extra slash. The tests look outcomes up
// under the path without it, so matching must not depend on the raw text: a proof for '/m/a/' has
// to reach the copy at '/m/a'.
DownloadVerificationProof downloadProofFor(const DiscoveredArtifact& copy) {
    DownloadVerificationProof proof;
    // A copy without a known model gets an empty ModelID, so the helper itself does not throw on
    // it.
    proof.model = copy.model.value_or(ModelID{});
    proof.rootPath = copy.rootPath + "/";
    return proof;
}

ArtifactVerificationRecord downloadProofRecord(const std::string& root, ArtifactVerification state) {
    ArtifactVerificationRecord record;
    record.rootPath = root;
    record.state = state;
    // The time is fixed so that a test can find this exact value again as the copy's verifiedAt
    // and know that it came from the record, not from the clock.
    record.checkedAt = SystemTime(std::chrono::seconds(1'700'000'000));
    record.detail = "Recorded from the download's own check.";
    return record;
}

TEST(InstalledModelsDownloadProofs, ARecordedProofShowsTheCopyFullyVerifiedAndRescans) {
    InstalledCopyHarness harness;
    std::vector<DiscoveryReport> told;
    harness.models->setOnReportChanged([&](const DiscoveryReport& report) { told.push_back(report); });
    harness.models->setDownloadEvidenceOperation([](const DownloadVerificationProof& proof,
                                                    const ArtifactIndexIdentity&,
                                                    const std::shared_ptr<const ArtifactVerificationRoot>&) {
        return downloadProofRecord(proof.rootPath, ArtifactVerification::fullyVerified);
    });
    harness.models->acceptDownloadEvidence(downloadProofFor(harness.copy));
    harness.settle();
    EXPECT_TRUE(harness.models->pendingDownloadEvidence().empty());
    // On success the outcome text is the record's own detail, without the prefix that failures
    // carry.
    EXPECT_EQ(harness.models->verificationOutcome().at(harness.copy.rootPath),
              "Recorded from the download's own check.");
    ASSERT_EQ(told.size(), 3u);  // the scan, the recorded proof, the follow-up scan
    // The middle report is examined because it precedes the second scan: the new state must show
    // as soon as the proof is recorded, without waiting for the folders to be read again.
    EXPECT_EQ(told[1].locations[0].artifacts[0].verification, ArtifactVerification::fullyVerified);
    EXPECT_EQ(told[1].locations[0].artifacts[0].verifiedAt, SystemTime(std::chrono::seconds(1'700'000'000)));
    EXPECT_EQ(harness.scans, 2);
}

TEST(InstalledModelsDownloadProofs, UnfoundCopiesStayQueuedAndBusyRegistriesRecordNothing) {
    InstalledCopyHarness harness;
    int calls = 0;
    harness.models->setDownloadEvidenceOperation([&calls](const DownloadVerificationProof& proof,
                                                          const ArtifactIndexIdentity&,
                                                          const std::shared_ptr<const ArtifactVerificationRoot>&) {
        ++calls;
        return downloadProofRecord(proof.rootPath, ArtifactVerification::fullyVerified);
    });
    DiscoveredArtifact elsewhere = harness.copy;
    // This path lies inside the registered folder but belongs to no copy in the report, so its
    // proof has nothing to attach to and must wait.
    elsewhere.rootPath = harness.folder.path() + "/not-yet";
    harness.models->acceptDownloadEvidence(downloadProofFor(elsewhere));
    harness.settle();
    EXPECT_EQ(harness.models->pendingDownloadEvidence().size(), 1u);
    // An empty task handle is enough to make the registry count as busy. The proof accepted next
    // does have a matching copy, yet it has to stay queued beside the first.
    harness.models->setVerificationTask(std::make_shared<MainTaskHandle>());
    harness.models->acceptDownloadEvidence(downloadProofFor(harness.copy));
    harness.settle();
    EXPECT_EQ(harness.models->pendingDownloadEvidence().size(), 2u);
    EXPECT_EQ(calls, 0);
    harness.models->setVerificationTask(nullptr);
    // With the task cleared, the rescan gives the waiting proofs another try. The operation runs
    // once, for the copy that is there, and the queue shrinks from two to one.
    harness.models->rescan();
    harness.settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(harness.models->pendingDownloadEvidence().size(), 1u);  // the unfound one
}

TEST(InstalledModelsDownloadProofs, FailuresAreConfinedToTheirProofAndStartNoScan) {
    InstalledCopyHarness harness;
    DiscoveryReport report = harness.models_report;
    // Without a storage key the location still lists the copy, but nothing grants access to its
    // folder. No evidence operation is installed in this test, so the outcome comes from the
    // registry's own refusal.
    report.locations[0].storageKey.reset();
    harness.models_report = report;
    harness.models->acceptDownloadEvidence(downloadProofFor(harness.copy));
    harness.settle();
    // A proof that fails is dropped from the queue, unlike one whose copy has not been found, so
    // it is not tried again.
    EXPECT_TRUE(harness.models->pendingDownloadEvidence().empty());
    EXPECT_EQ(harness.models->verificationOutcome().at(harness.copy.rootPath),
              "The transfer's own check could not be recorded: verification refused because no registered storage "
              "bookmark owns '" +
                  harness.folder.path() + "'");
    EXPECT_EQ(harness.scans, 1);  // nothing recorded: no follow-up scan
}

TEST(InstalledModelsDownloadProofs, ARecordThatIsNotAFullVerificationIsRefused) {
    InstalledCopyHarness harness;
    harness.models->setDownloadEvidenceOperation([](const DownloadVerificationProof& proof,
                                                    const ArtifactIndexIdentity&,
                                                    const std::shared_ptr<const ArtifactVerificationRoot>&) {
        // The operation returns normally here, but its record claims less than a full
        // verification. The registry has to look at the state it gets back and not take a returned
        // record as success.
        return downloadProofRecord(proof.rootPath, ArtifactVerification::spotChecked);
    });
    harness.models->acceptDownloadEvidence(downloadProofFor(harness.copy));
    harness.settle();
    EXPECT_EQ(harness.models->verificationOutcome().at(harness.copy.rootPath),
              "The transfer's own check could not be recorded: " +
                  InstalledArtifactAccessError::describe(
                      InstalledArtifactAccessError::VerificationEvidenceNotRecorded{harness.copy.rootPath}));
    EXPECT_EQ(harness.models->report().locations[0].artifacts[0].verification, ArtifactVerification::unverified);
}

TEST(InstalledModelsDownloadProofs, AFolderRemovedWhileItsProofIsRecordedLeavesNoRecord) {
    InstalledCopyHarness harness;
    auto ledger = std::make_shared<ForgetfulnessRecordingLedger>(harness.ledger);
    // The ledger is fixed at construction, so the registry is built anew around the recording one.
    // The new object lacks the harness's scan operation, which is why one is installed again
    // below; it counts into the same harness.scans.
    harness.models =
        InstalledModels::make(harness.storage, ModelCatalogSnapshot{}, ledger, {&harness.main, harness.workers});
    harness.models->setScanOperation(
        [&harness](StorageManaging&, const ModelCatalogSnapshot&, const std::shared_ptr<ArtifactVerificationLedger>&) {
            ++harness.scans;
            return harness.models_report;
        });
    const std::string root = harness.copy.rootPath;
    harness.models->setDownloadEvidenceOperation([root](const DownloadVerificationProof& proof,
                                                        const ArtifactIndexIdentity&,
                                                        const std::shared_ptr<const ArtifactVerificationRoot>&) {
        std::filesystem::remove_all(root);  // a removal runs while the record is written
        return downloadProofRecord(proof.rootPath, ArtifactVerification::fullyVerified);
    });
    harness.models->acceptDownloadEvidence(downloadProofFor(harness.copy));
    harness.settle();
    // The late record must be taken back, once and under the copy's own path without the proof's
    // trailing slash. Otherwise the ledger would go on vouching for a folder that is gone.
    EXPECT_EQ(ledger->forgotten, std::vector<std::string>{root});
    // The prefix alone is compared, which leaves the reason that follows it open.
    EXPECT_TRUE(
        harness.models->verificationOutcome().at(root).starts_with("The transfer's own check could not be recorded: "));
    EXPECT_NE(harness.models->report().locations[0].artifacts[0].verification, ArtifactVerification::fullyVerified);
}

}  // namespace
}  // namespace corvane
