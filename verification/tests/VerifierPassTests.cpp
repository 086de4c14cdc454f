#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utility>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "hub/digests/FileDigestComputer.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/volumes/PrivateMountNamespace.hpp"
#include "verification/tests/ArtifactFolderFixture.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane {
namespace {

using testing::HubStandIn;
using testing::StandInFile;
using testing_support::MemoryLedger;
using testing_support::TestProbes;
using testing_support::testVolumeUUID;
using Error = ArtifactVerificationError;

const std::string kPassRepository = "selvarek/Pass-corvane";
const std::string kPassRevision = "0123456789abcdef0123456789abcdef01234567";
const ModelID kPassModel{"pass-model"};

// Eight published files (one metadata, seven payload) served by a stand-in hub and written to
// an artifact folder.
class VerifierPass : public ::testing::Test {
protected:
    HubStandIn hub;
    TemporaryFolder location{"corvane-pass-"};
    // Built from location, which must therefore stay declared above it.
    std::string folder = location.path() + "/artifact";
    // Keyed by path, so iteration goes index.json, then layers/0.bin to layers/6.bin; the file
    // numbers used by the cancellation tests rest on this order. It holds the published bytes and
    // stays as it is when a test changes the disk.
    std::map<std::string, std::string> contents;
    std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
    // Shared by the verifiers of a test; without that, a later verifier could not resume what an
    // earlier one was cancelled in.
    std::shared_ptr<InMemoryVerificationCheckpointStore> checkpoints =
        std::make_shared<InMemoryVerificationCheckpointStore>();
    // Shared too, so that a second verifier can see that the folder is already taken.
    std::shared_ptr<ArtifactVerificationPassCoordinator> passes =
        std::make_shared<ArtifactVerificationPassCoordinator>();
    TestProbes probes;

    void SetUp() override {
        contents["index.json"] = R"({"files":8})";
        // Sizes run 1000, 1097, 1194 and so on, each file with its own letter, so no two share a
        // size or content. Tests quote these sizes: layers/4.bin is 1000 + 97 * 4 = 1388 bytes.
        for (int i = 0; i < 7; ++i)
            contents["layers/" + std::to_string(i) + ".bin"] = std::string(1000 + 97 * i, 'a' + i);
        contents["layers/6.bin"] = std::string(5 * 1024 * 1024, 'z');  // more than one read chunk
        std::vector<StandInFile> files;
        for (const auto& [path, bytes] : contents) {
            files.push_back(path.starts_with("layers/") ? StandInFile::lfs(path, bytes)
                                                        : StandInFile::git(path, bytes));
        }
        hub.addRepository({kPassRepository, kPassRevision, files});
        ::mkdir(folder.c_str(), 0755);
        ::mkdir((folder + "/layers").c_str(), 0755);
        for (const auto& [path, bytes] : contents) write(path, bytes);
    }

    // Changes the disk only; contents and the hub keep the published bytes. The stream is a
    // temporary that closes at the end of the statement, so the data is written out before a
    // verifier opens the file.
    void write(const std::string& path, const std::string& bytes) {
        std::ofstream(folder + "/" + path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // The totals are summed from contents so that they agree with the tree the hub publishes: one
    // metadata file of 11 bytes and seven payload files of 7455 + 5242880 = 5250335 bytes.
    ModelCatalogSnapshot catalog() const {
        ModelDescriptor d;
        d.id = kPassModel;
        d.displayName = "Pass Model";
        d.source = ModelSource::huggingFaceRepo({kPassRepository, kPassRevision});
        for (const auto& [path, bytes] : contents) {
            if (path.starts_with("layers/")) {
                ++d.payloadFileCount;
                d.payloadBytes += bytes.size();
            } else {
                ++d.metadataFileCount;
                d.metadataBytes += bytes.size();
            }
        }
        ModelCatalogSnapshot snapshot;
        snapshot.models.push_back(d);
        return snapshot;
    }

    ArtifactVerifierHooks hooks() const { return testing_support::testVolumeHooks(probes); }

    // The files as a transfer's proof records them: published digests, identities read now.
    std::vector<ArtifactVerifiedFile> proofFiles() const {
        std::vector<ArtifactVerifiedFile> files;
        const OwnedDescriptor root = openDirectoryNoFollow(folder);
        for (const auto& [path, bytes] : contents) {
            const OwnedDescriptor file = openAnchoredRegularFile(path, root.get());
            const bool lfs = path.starts_with("layers/");
            // Computed from contents and not from the disk, so a file changed before this call
            // would still carry its published digest, next to its new identity.
            const FileDigest digest =
                lfs ? FileDigest::sha256(sha256Hex(bytes)) : FileDigest::gitBlobSHA1(gitBlobSHA1Hex(bytes));
            files.push_back({path, bytes.size(), digest, lfs, filesystemIdentity(file.get(), path, false)});
        }
        return files;
    }

    std::unique_ptr<ArtifactVerifier> verifier(ArtifactVerifierHooks h) {
        auto tree = std::make_shared<HuggingFaceTreeClient>(std::make_shared<URLSessionTransport>(), hub.baseURL());
        return std::make_unique<ArtifactVerifier>(tree, catalog(), ledger, checkpoints, passes, std::move(h));
    }
    std::unique_ptr<ArtifactVerifier> verifier() { return verifier(hooks()); }

    ArtifactVerificationTarget target() const { return {folder, ArtifactIndexIdentity{}, kPassModel}; }

    // The verdict that matters for comparing passes: lists and the stored state.
    static std::string verdict(const VerificationReport& report) {
        // Counts only: two reports that list different files can give the same text, so a test
        // comparing passes has to compare the lists as well.
        std::string text = "ok=" + std::to_string(report.ok.size()) +
                           " missing=" + std::to_string(report.missing.size()) +
                           " wrongSize=" + std::to_string(report.wrongSize.size()) +
                           " wrongDigest=" + std::to_string(report.wrongDigest.size()) +
                           " unreadable=" + std::to_string(report.unreadable.size());
        return text;
    }
};

TEST_F(VerifierPass, CleanFullPassRecordsFullyVerifiedEvidenceAndDropsItsCheckpoint) {
    std::vector<ArtifactVerificationProgress> seen;
    const auto report = verifier()->verify(target(), ArtifactVerificationRequest::full(),
                                           ArtifactVerificationResumption::resumeIfPossible,
                                           [&](const ArtifactVerificationProgress& p) { seen.push_back(p); });
    EXPECT_TRUE(report.isClean()) << verdict(report);
    EXPECT_EQ(report.ok.size(), contents.size());
    EXPECT_EQ(report.depth, VerificationDepth::digestEverything);
    EXPECT_EQ(report.bytesToRefetch, 0u);
    ASSERT_EQ(seen.size(), contents.size());
    // Progress is reported before a file is checked: eight calls, counting from 0 to 7, and none
    // for the finished pass.
    EXPECT_EQ(seen.front().filesChecked, 0);
    EXPECT_EQ(seen.back().filesChecked, static_cast<std::int64_t>(contents.size()) - 1);
    const auto& record = ledger->records.at(folder);
    EXPECT_EQ(record.state, ArtifactVerification::fullyVerified);
    ASSERT_TRUE(record.evidence.has_value());
    EXPECT_TRUE(record.evidence->isWellFormed(ArtifactVerification::fullyVerified));
    // A leftover checkpoint would be found under this key. Its tree and plan identities are taken
    // from the evidence just recorded, which is why the evidence is asserted to exist first.
    EXPECT_FALSE(checkpoints->checkpoint({folder,
                                          kPassModel,
                                          {kPassRepository, kPassRevision},
                                          record.evidence->treeIdentity,
                                          record.evidence->selectedPlanIdentity,
                                          ArtifactVerificationRequestKind::full}));
}

TEST_F(VerifierPass, DamagedFilesAreReportedNeverVerified) {
    write("layers/1.bin", std::string(1097, 'X'));  // same size, other bytes
    write("layers/2.bin", std::string(10, 'c'));    // truncated
    ::unlink((folder + "/layers/3.bin").c_str());   // missing
    const auto report = verifier()->verify(target(), ArtifactVerificationRequest::full(),
                                           ArtifactVerificationResumption::resumeIfPossible);
    ASSERT_EQ(report.wrongDigest.size(), 1u);
    EXPECT_EQ(report.wrongDigest[0].path, "layers/1.bin");
    ASSERT_EQ(report.wrongSize.size(), 1u);
    EXPECT_EQ(report.wrongSize[0].found, 10u);
    EXPECT_EQ(report.missing, std::vector<std::string>{"layers/3.bin"});
    // The cost of repair counts published sizes, not what is on disk: the truncated file adds 1194
    // and not its 10 bytes, the missing one 1291, for 3582 in all.
    EXPECT_EQ(report.bytesToRefetch, 1097u + 1194u + 1291u);
    const auto& record = ledger->records.at(folder);
    // A damaged folder still gets a record, one that says unverified, unlike a changed or
    // cancelled pass, which leaves none.
    EXPECT_EQ(record.state, ArtifactVerification::unverified);
    EXPECT_FALSE(record.evidence.has_value());
}

TEST_F(VerifierPass, AFileReplacedWhileHashedEndsThePassAsChangedAndClearsTheRoot) {
    auto h = hooks();
    std::atomic<bool> touched = false;
    h.digestCheckpoint = [&](const std::string& path) {
        // The exchange returns the old value, so the rewrite happens on the first call for this
        // file only. One extra byte makes the size differ, so the change shows without relying on
        // the resolution of file times.
        if (path == "layers/6.bin" && !touched.exchange(true)) write(path, std::string(5 * 1024 * 1024 + 1, 'z'));
    };
    // Placed beforehand so that the last check proves the pass removed the record, not merely that
    // it wrote none.
    ledger->records[folder] = ArtifactVerificationRecord::make(folder, ArtifactVerification::unverified, {}, "x", {});
    try {
        verifier(h)->verify(target(), ArtifactVerificationRequest::full(),
                            ArtifactVerificationResumption::resumeIfPossible);
        FAIL() << "a file rewritten during hashing passed";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "verification refused because 'layers/6.bin' changed: device, inode, size, modification time or "
                  "status-change time moved during hashing");
    }
    EXPECT_FALSE(ledger->records.contains(folder));
}

// Cancelling at each file and resuming reaches the verdict of a pass from scratch, re-reading
// only what the checkpoint did not prove.
class CancelAndResume : public VerifierPass, public ::testing::WithParamInterface<int> {};

// The first run is cancelled, the second resumes its checkpoint and counts digests, and the third
// starts over for comparison. The resumed run has to come before the fresh one, which would
// discard the checkpoint.
TEST_P(CancelAndResume, ResumedPassReachesTheSameVerdict) {
    write("layers/4.bin", std::string(1388, 'Q'));  // one wrong digest, so the verdict is not trivial
    const int cancelAt = GetParam();
    CancellationToken token;
    std::int64_t seen = 0;
    try {
        verifier()->verify(
            target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::resumeIfPossible,
            [&](const ArtifactVerificationProgress&) {
                // The count before the increment is the number of the file about to be read, so a
                // value of 3 cancels with files 0 to 2 done.
                if (seen++ == cancelAt) token.cancel();
            },
            token);
        FAIL() << "not cancelled";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error(Error::Cancelled{}));
    }
    EXPECT_FALSE(ledger->records.contains(folder)) << "a cancelled pass wrote a record";

    std::int64_t hashed = 0;
    auto h = hooks();
    h.digestStarted = [&](const std::string&) { ++hashed; };
    const auto resumed = verifier(h)->verify(target(), ArtifactVerificationRequest::full(),
                                             ArtifactVerificationResumption::resumeIfPossible);
    const auto fresh =
        verifier()->verify(target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::fromScratch);
    EXPECT_EQ(verdict(resumed), verdict(fresh));
    EXPECT_EQ(resumed.wrongDigest, fresh.wrongDigest);
    EXPECT_EQ(resumed.bytesToRefetch, fresh.bytesToRefetch);
    // Files before the cancelled one (less the wrong one, which is never checkpointed) are not read again.
    const std::int64_t proven = cancelAt - (cancelAt > 5 ? 1 : 0);
    // Cancelled before file 6, files 0 to 5 were read but layers/4.bin, file 5, did not match, so
    // 6 - 1 = 5 are proven and 8 - 5 = 3 are hashed. Cancelled before file 3, it is 8 - 3 = 5.
    EXPECT_EQ(hashed, static_cast<std::int64_t>(contents.size()) - proven);
}

// 0 leaves nothing to resume, 1 and 3 stop ahead of the wrong file, 6 stops just after it, and 7
// leaves only the last file unread.
INSTANTIATE_TEST_SUITE_P(Points, CancelAndResume, ::testing::Values(0, 1, 3, 6, 7),
                         [](const auto& info) { return "beforeFile" + std::to_string(info.param); });

TEST_F(VerifierPass, ACheckpointFromAnotherVolumeIsIgnoredAndFromScratchDropsOnlyItsOwnKind) {
    CancellationToken token;
    EXPECT_THROW(verifier()->verify(
                     target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::resumeIfPossible,
                     [&](const ArtifactVerificationProgress& p) {
                         if (p.filesChecked == 4) token.cancel();
                     },
                     token),
                 Error);
    std::int64_t hashed = 0;
    auto otherVolume = hooks();
    // The volume's UUID is set here and in the probes below; both carry the same value, so that
    // they describe one and the same other volume.
    otherVolume.descriptorPersistentVolumeIdentity = [](int, const std::string&) {
        return std::optional(ArtifactPersistentVolumeIdentity{"11111111-2222-4333-8444-555555555555"});
    };
    otherVolume.digestStarted = [&](const std::string&) { ++hashed; };
    TestProbes otherProbes;
    otherProbes.uuid = "11111111-2222-4333-8444-555555555555";
    // Held as a plain pointer, so otherProbes has to outlive the verifiers built from these hooks.
    otherVolume.evidenceProbes = &otherProbes;
    CancellationToken second;
    EXPECT_THROW(
        verifier(otherVolume)
            ->verify(
                target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::resumeIfPossible,
                [&](const ArtifactVerificationProgress& p) {
                    if (p.filesChecked == 2) second.cancel();
                },
                second),
        Error);
    // Files 0 and 1 hashed and file 2 begun: nothing taken over from the first pass's four.
    EXPECT_EQ(hashed, 3) << "the checkpoint of another volume was taken over";

    // A spot-check pass from scratch leaves the full pass's checkpoint for a later resumption.
    verifier()->verify(target(), ArtifactVerificationRequest::spotCheck(1000),
                       ArtifactVerificationResumption::fromScratch);
    // The second pass's checkpoint (two files, on its volume) is the one resumed now.
    hashed = 0;
    verifier(otherVolume)
        ->verify(target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::resumeIfPossible);
    // Two of the eight files come from the checkpoint and six are hashed; had the spot check
    // dropped it, the count would be 8.
    EXPECT_EQ(hashed, static_cast<std::int64_t>(contents.size()) - 2);
}

// The competing calls are made from inside the first pass's progress callback, where that pass is
// certain to be running, so the test needs no second thread and no timing.
TEST_F(VerifierPass, ASecondPassOnTheSameVerifierOrFolderIsRefusedAtOnce) {
    auto first = verifier();
    auto other = verifier();
    std::optional<std::string> sameVerifier;
    std::optional<std::string> otherVerifier;
    auto h = hooks();
    const auto result = first->verify(
        target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::resumeIfPossible,
        [&](const ArtifactVerificationProgress& p) {
            if (p.filesChecked != 0) return;
            // Caught inside the callback so that the refusal does not travel out through the first
            // pass and end it.
            try {
                first->verify(target(), ArtifactVerificationRequest::full(),
                              ArtifactVerificationResumption::resumeIfPossible);
            } catch (const Error& e) {
                sameVerifier = e.what();
            }
            try {
                // The /./ spells the same folder differently, so the refusal has to rest on the
                // folder and not on the text of its path.
                other->verify({location.path() + "/./artifact", {}, kPassModel}, ArtifactVerificationRequest::full(),
                              ArtifactVerificationResumption::resumeIfPossible);
            } catch (const Error& e) {
                otherVerifier = e.what();
            }
        });
    EXPECT_TRUE(result.isClean());
    EXPECT_EQ(sameVerifier, "verification refused because this verifier is already running a pass");
    EXPECT_EQ(otherVerifier, "verification refused because this verifier is already running a pass");
    // Both released: the next pass is accepted.
    EXPECT_NO_THROW(other->verify(target(), ArtifactVerificationRequest::spotCheck(2000),
                                  ArtifactVerificationResumption::resumeIfPossible));
}

// The budget equals the size of layers/6.bin, so a file that uses it up exactly is still taken,
// and nothing is left for the smaller ones.
TEST_F(VerifierPass, SpotCheckReadsOnlyTheLargestPayloadWithinTheBudget) {
    const auto report = verifier()->verify(target(), ArtifactVerificationRequest::spotCheck(5 * 1024 * 1024),
                                           ArtifactVerificationResumption::resumeIfPossible);
    EXPECT_EQ(report.ok, std::vector<std::string>{"layers/6.bin"});
    EXPECT_EQ(report.depth, VerificationDepth::digestPayload);
    EXPECT_EQ(ledger->records.at(folder).state, ArtifactVerification::spotChecked);
}

TEST_F(VerifierPass, ACleanSpotCheckKeepsACurrentFullVerificationAnUncleanOneReplacesIt) {
    verifier()->verify(target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::resumeIfPossible);
    // A copy, not a reference: the spot check may write the ledger entry again, and comparing the
    // entry with itself would prove nothing.
    const auto full = ledger->records.at(folder);
    ASSERT_EQ(full.state, ArtifactVerification::fullyVerified);
    verifier()->verify(target(), ArtifactVerificationRequest::spotCheck(5 * 1024 * 1024),
                       ArtifactVerificationResumption::resumeIfPossible);
    EXPECT_EQ(ledger->records.at(folder), full);
    write("layers/6.bin", std::string(5 * 1024 * 1024, 'y'));
    const auto report = verifier()->verify(target(), ArtifactVerificationRequest::spotCheck(5 * 1024 * 1024),
                                           ArtifactVerificationResumption::resumeIfPossible);
    EXPECT_EQ(report.wrongDigest.size(), 1u);
    EXPECT_EQ(ledger->records.at(folder).state, ArtifactVerification::unverified);
}

TEST_F(VerifierPass, RefusalsBeforeAnyNetworkAccess) {
    // The inner try checks the message and then rethrows, because EXPECT_THROW looks at the type
    // only.
    EXPECT_THROW(
        {
            try {
                verifier()->verify({folder, {}, std::nullopt}, ArtifactVerificationRequest::full(),
                                   ArtifactVerificationResumption::resumeIfPossible);
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), "'" + folder +
                                                     "' does not name a model this build knows, so there is no digest "
                                                     "table to check it against");
                throw;
            }
        },
        Error);
    EXPECT_THROW(verifier()->verify({folder, {}, ModelID{"unknown"}}, ArtifactVerificationRequest::full(),
                                    ArtifactVerificationResumption::resumeIfPossible),
                 Error);
}

TEST_F(VerifierPass, TransferEvidenceRecordsTheDownloadedFilesWithoutReadingThem) {
    std::atomic<int> hashed = 0;
    auto h = hooks();
    h.digestStarted = [&](const std::string&) { ++hashed; };
    const auto proof =
        DownloadVerificationProof::make(kPassModel, {kPassRepository, kPassRevision}, folder, proofFiles(),
                                        SystemTime{} + std::chrono::seconds(1'800'000'000));
    const auto record = verifier(h)->recordTransferEvidence(proof, ArtifactIndexIdentity{});
    EXPECT_EQ(record.state, ArtifactVerification::fullyVerified);
    EXPECT_EQ(record.detail,
              "every published file matched the digests pass-model publishes, read by the transfer that fetched them.");
    EXPECT_EQ(ledger->records.at(folder), record);
    EXPECT_EQ(hashed, 0);

    // The letter and length are those already published, 'a' + 2 and 1194, so the bytes are the
    // same as before. Only the file's times move, and that alone has to invalidate the proof,
    // since recording reads no digest that could show the contents still match.
    write("layers/2.bin", std::string(1194, 'c'));  // replaced after the transfer
    // Emptied so that the final check shows the refused call wrote nothing.
    ledger->records.clear();
    try {
        verifier()->recordTransferEvidence(proof, ArtifactIndexIdentity{});
        FAIL() << "a file changed after the transfer was recorded";
    } catch (const ArtifactDownloadEvidenceError& error) {
        EXPECT_EQ(error, ArtifactDownloadEvidenceError(ArtifactDownloadEvidenceError::IdentityMoved{"layers/2.bin"}));
    }
    EXPECT_TRUE(ledger->records.empty());
}

// A copy of "layers" from outside, bind-mounted over the folder's own: the proof's identities
// are read through the mount, and the transfer's evidence is still refused.
TEST_F(VerifierPass, TransferEvidenceRefusesFilesThroughABindMount) {
    TemporaryFolder outside{"corvane-pass-outside-"};
    for (const auto& [path, bytes] : contents)
        if (path.starts_with("layers/"))
            std::ofstream(outside.path() + "/" + path.substr(7), std::ios::binary) << bytes;
    // The codes name the step that failed: 100 no bind mount, 1 evidence accepted, 2 another error
    // case or path, 3 refused but a record written; 0 is success.
    const auto outcome = runInPrivateMountNamespace([&] {
        if (!bindMount(outside.path(), folder + "/layers")) return 100;
        // Made after the mount, so its identities are those of the mounted files. A proof made
        // before it would disagree with the disk and could be refused for that reason instead.
        const auto proof =
            DownloadVerificationProof::make(kPassModel, {kPassRepository, kPassRevision}, folder, proofFiles(),
                                            SystemTime{} + std::chrono::seconds(1'800'000'000));
        try {
            (void)verifier()->recordTransferEvidence(proof, ArtifactIndexIdentity{});
            return 1;
        } catch (const Error& error) {
            // get_if gives null for another error case. The path expected is layers/0.bin because
            // index.json lies outside the mount and this is the first file below it.
            const auto* changed = std::get_if<Error::FilesystemChanged>(&error.errorCase());
            if (!changed || changed->path != "layers/0.bin") return 2;
        }
        return ledger->records.empty() ? 0 : 3;
    });
    // An empty result means the namespace could not be had, which is a limit of the machine and
    // not a failure.
    if (!outcome) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*outcome, 0);
}

// The folder is an earlier publication the catalog retains, published first at an older commit;
// the ledger's record proved it at the revision the stand-in hub serves.
class RetainedPass : public VerifierPass {
protected:
    // The hub is given neither of these revisions, only kPassRevision, so a pass that asked it for
    // the older commit would find no such tree.
    const std::string olderRevision = std::string(40, 'a');
    const std::string upstreamRevision = std::string(40, 'b');

    // A delta of 0 keeps the retained payload total equal to what the hub serves; another value
    // makes it differ in bytes while the file count still agrees.
    ModelCatalogSnapshot retainedCatalog(std::uint64_t payloadBytesDelta) const {
        ModelCatalogSnapshot snapshot = catalog();
        ModelDescriptor published = snapshot.models.front();
        published.displayName = "Pass Model (original release)";
        published.source = ModelSource::huggingFaceRepo({kPassRepository, olderRevision});
        published.payloadBytes += payloadBytesDelta;
        // The live model keeps its id but moves to another repository, so it no longer matches the
        // one named in the folder's record.
        snapshot.models.front().source = ModelSource::huggingFaceRepo({"selvarek/Live-corvane", kPassRevision});
        snapshot.retained.emplace_back(published, "upstream/Pass-Model", upstreamRevision);
        return snapshot;
    }
    ArtifactVerificationTarget retainedTarget() const {
        ArtifactIndexIdentity index;
        // The index names the same upstream repository and revision as the retained entry, which
        // ties the folder to that entry.
        index.repositories.push_back({"upstream/Pass-Model", upstreamRevision, std::nullopt});
        return {folder, index, kPassModel};
    }
    // Only the model and repository are filled in: this evidence is there to say which revision
    // was proved, and its other fields keep their defaults.
    void recordProvedAt(const std::string& revision) {
        ArtifactVerificationEvidence evidence;
        evidence.model = kPassModel;
        evidence.repository = {kPassRepository, revision};
        ledger->records[folder] =
            ArtifactVerificationRecord::make(folder, ArtifactVerification::fullyVerified, {}, "earlier", evidence);
    }
    std::unique_ptr<ArtifactVerifier> retainedVerifier(std::uint64_t payloadBytesDelta) {
        auto tree = std::make_shared<HuggingFaceTreeClient>(std::make_shared<URLSessionTransport>(), hub.baseURL());
        return std::make_unique<ArtifactVerifier>(tree, retainedCatalog(payloadBytesDelta), ledger, checkpoints, passes,
                                                  hooks());
    }
};

TEST_F(RetainedPass, IsVerifiedAtTheRevisionItsRecordProvedWhenThatTreePublishesTheSamePayload) {
    recordProvedAt(kPassRevision);
    const auto report = retainedVerifier(0)->verify(retainedTarget(), ArtifactVerificationRequest::full(),
                                                    ArtifactVerificationResumption::fromScratch);
    EXPECT_TRUE(report.isClean()) << verdict(report);
    const auto& record = ledger->records.at(folder);
    ASSERT_TRUE(record.evidence);
    EXPECT_EQ(record.evidence->repository, (HuggingFaceRepoRef{kPassRepository, kPassRevision}));
}

// One byte is added to the retained total, 5250336 against the 5250335 published, so the revision
// in the record is not enough when the payload differs.
TEST_F(RetainedPass, IsRefusedWhenTheProvedRevisionPublishesAnotherPayload) {
    recordProvedAt(kPassRevision);
    try {
        retainedVerifier(1)->verify(retainedTarget(), ArtifactVerificationRequest::full(),
                                    ArtifactVerificationResumption::fromScratch);
        FAIL() << "a tree with another payload was accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error(Error::PublishedTreeMismatch{
                             kPassModel, kPassRepository + " at " + kPassRevision +
                                             " does not publish the payload of Pass Model (original release)"}));
    }
}

// A repeated path is charged once: a, a, b gives 5 + 7 = 12 and not 17.
TEST(RepairByteTotal, CountsEachPublishedFileOnceAndIgnoresUnpublishedPaths) {
    const std::vector<RepoFile> tree{{"a", 5, FileDigest::sha256(""), true}, {"b", 7, FileDigest::sha256(""), true}};
    EXPECT_EQ(repairByteTotal(tree, {"a", "a", "b"}), 12u);
    EXPECT_EQ(repairByteTotal(tree, {"zzz"}), 0u);
    EXPECT_EQ(repairByteTotal(tree, {}), 0u);
    // The sum would wrap round to 0, which reads as nothing to fetch, so it has to throw instead.
    const std::vector<RepoFile> huge{{"a", UINT64_MAX, FileDigest::sha256(""), true},
                                     {"b", 1, FileDigest::sha256(""), true}};
    EXPECT_THROW(repairByteTotal(huge, {"a", "b"}), Error);
}

// The last two numbers are bytes done and bytes in total. With none in total the result is 1
// instead of a division by zero, 9 of 4 is held at 1 and not 2.25, and 1 of 4 gives 0.25.
TEST(ProgressFraction, IsOneForNothingAndNeverAboveOne) {
    EXPECT_EQ((ArtifactVerificationProgress{0, 0, 0, 0, ""}.fraction()), 1.0);
    EXPECT_EQ((ArtifactVerificationProgress{0, 1, 9, 4, ""}.fraction()), 1.0);
    EXPECT_DOUBLE_EQ((ArtifactVerificationProgress{0, 1, 1, 4, ""}.fraction()), 0.25);
}

}  // namespace
}  // namespace corvane
