/*
 * Checks two ways of reusing earlier digests without touching a disk: carrying files forward from
 * a previous verification record, and turning a finished download into a proof. Small builders
 * make a record, plan or summary that is accepted as it stands, and each refusal test then spoils
 * one part of it. The carry-forward tests go from record and new tree to a plan, then to a summary
 * and its sentence. The proof tests match a download plan against the digested entries of a
 * transfer summary and compare exact error texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "verification/carry-forward/ArtifactCarryForwardPlan.hpp"
#include "verification/evidence/PlanIdentity.hpp"
#include "verification/proofs/DownloadVerificationProof.hpp"

namespace corvane {
namespace {

const std::string volumeUUID = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
// The second value is the inode, as in `verifiedAs`. The "anotherFolder" case changes just that
// value, from 10 to 11.
const ArtifactFilesystemIdentity rootIdentity{7, 10, 0, 1, 0, 1, 0};
const std::string repoID = "selvarek/Kimi-K3-corvane";

// The digest is one character repeated to the 64 digits of a SHA-256. Files made with the default
// character therefore share a digest and differ only in path and size.
RepoFile published(std::string path, std::uint64_t size, char digest = 'a') {
    return {std::move(path), size, FileDigest::sha256(std::string(64, digest)), true};
}

// Copies the published size into the filesystem identity too, so the entry agrees with itself
// until a test changes one of the two sizes.
ArtifactVerifiedFile verifiedAs(const RepoFile& file, std::uint64_t inode) {
    return {file.path, file.sizeBytes, file.digest, file.isPayload, {7, inode, file.sizeBytes, 1, 2, 3, 4}};
}

// A record of the previous verification over files a, b, c (all payload, 10 bytes each).
ArtifactVerificationRecord previousRecord(ArtifactVerification state) {
    ArtifactVerificationEvidence e;
    e.model = ModelID::kimiK3;
    e.repository = {repoID, std::string(40, '0')};
    const std::vector<RepoFile> tree{published("u/a", 10), published("u/b", 10), published("u/c", 10)};
    // The files get inodes 20, 21 and 22. The totals below must match this list: three files of 10
    // bytes make 30, all of it payload and all of it selected.
    for (std::size_t i = 0; i < tree.size(); ++i) e.files.push_back(verifiedAs(tree[i], 20 + i));
    e.treeIdentity = e.selectedPlanIdentity = planIdentity(tree);
    e.completenessAuthorityIdentity = std::string(64, 'c');
    e.treeFileCount = e.treePayloadFileCount = 3;
    e.treeBytes = e.treePayloadBytes = e.selectedBytes = 30;
    e.root = rootIdentity;
    e.persistentVolume = ArtifactPersistentVolumeIdentity{volumeUUID};
    return ArtifactVerificationRecord::make("/m", state, SystemTime{}, "ok.", e);
}

// The defaults repeat what `previousRecord` stores, so a refusal case has to change only the
// argument it is about. The same tree is passed twice to `make`, so nothing here covers two
// differing trees.
std::optional<ArtifactCarryForwardPlan> planFrom(const std::optional<ArtifactVerificationRecord>& record,
                                                 const std::vector<RepoFile>& tree,
                                                 const std::optional<std::string>& volume = volumeUUID,
                                                 ArtifactFilesystemIdentity root = rootIdentity,
                                                 const ModelID& model = ModelID::kimiK3,
                                                 const std::string& repository = repoID) {
    return ArtifactCarryForwardPlan::make(record, model, repository, tree, tree, volume, root);
}

// Against the recorded a, b and c, this tree keeps b and c, drops a and adds d.
const std::vector<RepoFile> newTree{published("u/b", 10), published("u/c", 10), published("u/d", 10)};

TEST(CarryForwardPlans, AFullPreviousVerificationOffersUnchangedFilesAndCountsTheRest) {
    const auto plan = planFrom(previousRecord(ArtifactVerification::fullyVerified), newTree);
    ASSERT_TRUE(plan);
    // u/b and u/c match in path, size, digest and payload flag, so they are offered. u/d has no
    // earlier entry and counts as new, and u/a is missing from the new tree and counts as removed.
    EXPECT_EQ(plan->offered.size(), 2u);
    EXPECT_TRUE(plan->offered.contains("u/b"));
    EXPECT_TRUE(plan->offered.contains("u/c"));
    EXPECT_EQ(plan->newFileCount, 1);
    EXPECT_EQ(plan->removedFileCount, 1);
    EXPECT_EQ(plan->sourceRepository, (HuggingFaceRepoRef{repoID, std::string(40, '0')}));
    EXPECT_EQ(plan->sourceState, ArtifactVerification::fullyVerified);
}

TEST(CarryForwardPlans, ASpotCheckCountsNothingNewOrRemoved) {
    auto record = previousRecord(ArtifactVerification::spotChecked);
    // The trees are the same as in the full case, where both counts are 1. Only the recorded state
    // differs, so the zeros come from the spot check.
    const auto plan = planFrom(record, newTree);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->newFileCount, 0);
    EXPECT_EQ(plan->removedFileCount, 0);
}

// The plan is built through a function, so the work happens inside the running test and not while
// the parameters are being registered.
struct NoPlanCase {
    std::string name;
    std::function<std::optional<ArtifactCarryForwardPlan>()> build;
};

// GoogleTest prints parameters through this operator, so a failure shows the case name.
std::ostream& operator<<(std::ostream& out, const NoPlanCase& c) { return out << c.name; }

class CarryForwardRefusals : public ::testing::TestWithParam<NoPlanCase> {};

TEST_P(CarryForwardRefusals, GiveNoPlan) { EXPECT_FALSE(GetParam().build()); }

ArtifactVerificationRecord full() { return previousRecord(ArtifactVerification::fullyVerified); }

// Each case departs from an accepted input in one respect. The last argument turns the case name
// into the test name, so names must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rules, CarryForwardRefusals,
    ::testing::Values(
        NoPlanCase{"noRecord", [] { return planFrom(std::nullopt, newTree); }},
        NoPlanCase{"unverifiedRecord",
                   [] { return planFrom(previousRecord(ArtifactVerification::unverified), newTree); }},
        NoPlanCase{"noEvidence",
                   [] {
                       auto r = full();
                       r.evidence.reset();
                       return planFrom(r, newTree);
                   }},
        NoPlanCase{"illFormedEvidence",
                   [] {
                       auto r = full();
                       // The evidence is still there and otherwise unchanged, so this differs from
                       // the "noEvidence" case: a record may hold evidence and still give no plan.
                       r.evidence->schemaVersion = 2;
                       return planFrom(r, newTree);
                   }},
        NoPlanCase{"anotherModel", [] { return planFrom(full(), newTree, volumeUUID, rootIdentity, ModelID{"x"}); }},
        NoPlanCase{"anotherRepositorySpelling",
                   [] {
                       // Differs from the recorded repository only in letter case, so names are
                       // compared exactly.
                       return planFrom(full(), newTree, volumeUUID, rootIdentity, ModelID::kimiK3,
                                       "selvarek/kimi-k3-corvane");
                   }},
        NoPlanCase{"anotherVolume", [] { return planFrom(full(), newTree, std::string(36, '0')); }},
        NoPlanCase{"noVolumeNow", [] { return planFrom(full(), newTree, std::nullopt); }},
        NoPlanCase{"noVolumeRecorded",
                   [] {
                       auto r = full();
                       r.evidence->persistentVolume.reset();
                       return planFrom(r, newTree);
                   }},
        NoPlanCase{"anotherFolder",
                   [] {
                       return planFrom(full(), newTree, volumeUUID, ArtifactFilesystemIdentity{7, 11, 0, 1, 0, 1, 0});
                   }},
        NoPlanCase{"digestTextChanged", [] { return planFrom(full(), {published("u/a", 10, 'b')}); }},
        NoPlanCase{"digestKindChanged",
                   [] {
                       auto f = published("u/a", 10);
                       // The 64 characters are the same as in the recorded digest and only the
                       // kind differs, so comparing the text alone would wrongly match. The tree
                       // holds just this one file: once it is not offered nothing is left to
                       // carry, and that gives no plan.
                       f.digest = FileDigest::gitBlobSHA1(std::string(64, 'a'));
                       return planFrom(full(), {f});
                   }},
        NoPlanCase{"sizeChanged", [] { return planFrom(full(), {published("u/a", 11)}); }},
        NoPlanCase{"payloadFlagFlipped",
                   [] {
                       auto f = published("u/a", 10);
                       f.isPayload = false;
                       return planFrom(full(), {f});
                   }}),
    [](const ::testing::TestParamInfo<NoPlanCase>& info) { return info.param.name; });

TEST(CarryForwardSummaries, ExistOnlyWhenSomethingWasCarried) {
    const auto plan = planFrom(full(), newTree);
    ASSERT_TRUE(plan);
    // The arguments are the carried count and then the re-read count. With 0 carried there is no
    // summary, however many files were read again.
    EXPECT_FALSE(carryForwardSummary(*plan, 0, 3));
    const auto summary = carryForwardSummary(*plan, 2, 1);
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary,
              (ArtifactCarryForwardSummary{std::string(40, '0'), ArtifactVerification::fullyVerified, 2, 1, 1, 1}));
    // Six keys, one for each value in the summary above. Decoding must give back an equal summary,
    // so a field added to the type has to be written, read and counted here.
    const nlohmann::json json = *summary;
    EXPECT_EQ(json.size(), 6u);
    EXPECT_EQ(ArtifactCarryForwardSummary::decode(StrictReader(json)), *summary);
    auto otherNew = *summary;
    otherNew.newFiles = 0;
    EXPECT_NE(otherNew, *summary);
}

TEST(CarryForwardSummaries, Sentences) {
    // The lambda takes the re-read count first, but the summary stores the carried count first, so
    // the two are swapped here. The fixed 9 is the number of new files, which must not show up in
    // any sentence.
    const auto sentence = [](std::int64_t reread, std::int64_t carried, std::int64_t removed) {
        return carryForwardSentence({"r", ArtifactVerification::fullyVerified, carried, reread, 9, removed});
    };
    // The wording follows the counts: "0 files" but "1 file", and the part about files no longer
    // published is left out when that count is 0. With nothing carried there is no sentence at
    // all, as the last case shows.
    EXPECT_EQ(sentence(0, 5, 0), "0 files re-read, 5 carried forward from the previous revision.");
    EXPECT_EQ(sentence(1, 3, 2),
              "1 file re-read, 3 carried forward from the previous revision, 2 no longer published.");
    EXPECT_EQ(sentence(2, 0, 4), std::nullopt);
}

// Download proofs.

const SystemTime proofCheckedAt{std::chrono::seconds{1'740'816'930}};

DownloadPlan planOf(std::vector<RepoFile> files) {
    return DownloadPlan::make(ModelID::kimiK3, {repoID, std::string(40, '0')}, std::move(files), std::nullopt);
}

// The report carries the same job and model as the summary, and the repository and revision are
// those of `planOf`. A proof is refused when any of these disagree, so tests change them one at a
// time.
DownloadSummary summaryOf(std::vector<ArtifactVerifiedFile> digested) {
    VerificationReport report;
    const DownloadJobID job{Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f").value()};
    report.job = job;
    report.model = ModelID::kimiK3;
    report.checkedAt = proofCheckedAt;
    return DownloadSummary(job, ModelID::kimiK3, {repoID, std::string(40, '0')}, "/models/K3", 0, 0, 0, 0, 0, report,
                           std::move(digested));
}

// Catches only the download evidence error, so any other exception escapes and fails the test. "no
// error" keeps a call that wrongly succeeds from matching an expected text.
template <typename F>
std::string evidenceErrorText(F&& call) {
    try {
        call();
    } catch (const ArtifactDownloadEvidenceError& error) {
        return error.what();
    }
    return "no error";
}

const RepoFile fa = published("u/a", 10);
const RepoFile fb = published("u/b", 20);
const RepoFile fc = published("u/c", 30);

TEST(DownloadProofs, HoldOneDigestedEntryPerPlannedFileInPathOrder) {
    // The plan lists c, a, b and the summary b, c, a and an extra file. The proof comes out as a,
    // b, c: sorted by path, with the entry the plan does not name left out.
    const auto proof = DownloadVerificationProof::make(
        planOf({fc, fa, fb}),
        summaryOf({verifiedAs(fb, 2), verifiedAs(fc, 3), verifiedAs(fa, 1), verifiedAs(published("u/extra", 1), 4)}));
    EXPECT_EQ(proof.rootPath, "/models/K3");
    EXPECT_EQ(proof.checkedAt, proofCheckedAt);
    EXPECT_EQ(proof.files,
              (std::vector<ArtifactVerifiedFile>{verifiedAs(fa, 1), verifiedAs(fb, 2), verifiedAs(fc, 3)}));
    // A plan without files is valid and gives an empty proof. The refusal tests rely on this,
    // since with no files to miss an error must come from the part they changed.
    EXPECT_TRUE(DownloadVerificationProof::make(planOf({}), summaryOf({})).files.empty());
}

TEST(DownloadProofs, TheLaterDuplicateEntryDecides) {
    // Carries 'f' digits where the plan publishes 'a', so on its own this entry does not prove the
    // file.
    auto stale = verifiedAs(fa, 1);
    stale.digest = FileDigest::sha256(std::string(64, 'f'));
    EXPECT_NO_THROW(DownloadVerificationProof::make(planOf({fa}), summaryOf({stale, verifiedAs(fa, 1)})));
    // Both entries share a path; the summary keeps their order, and the second is the size-only one.
    EXPECT_EQ(evidenceErrorText([&] {
                  DownloadVerificationProof::make(planOf({fa}), summaryOf({verifiedAs(fa, 1), stale}));
              }),
              "the transfer never digested 1 published file(s), the first being 'u/a'; a size check is not a digest "
              "and is not recorded as one");
}

TEST(DownloadProofs, RefusalsInOrder) {
    auto otherModel = summaryOf({});
    otherModel.model = ModelID{"other"};
    EXPECT_EQ(
        evidenceErrorText([&] { DownloadVerificationProof::make(planOf({}), otherModel); }),
        "the finished transfer does not describe this plan: the summary is about other and the plan about kimi-k3");
    auto otherRevision = summaryOf({});
    otherRevision.repo.revision = std::string(40, '1');
    EXPECT_EQ(evidenceErrorText([&] { DownloadVerificationProof::make(planOf({}), otherRevision); }),
              "the finished transfer does not describe this plan: the summary is about " + repoID + "@" +
                  std::string(40, '1') + " and the plan about " + repoID + "@" + std::string(40, '0'));
    auto otherJob = summaryOf({});
    // A default-made job id differs from the fixed one in the summary, while the model still
    // agrees, so the job alone causes this refusal.
    otherJob.verification.job = DownloadJobID{};
    EXPECT_EQ(evidenceErrorText([&] { DownloadVerificationProof::make(planOf({}), otherJob); }),
              "the finished transfer does not describe this plan: the closing report belongs to another job or model");
    auto unreadable = summaryOf({});
    // One unreadable file is enough to fail the transfer's own verification, and then no proof is
    // made. The extraneous file below does not block it.
    unreadable.verification.unreadable = {{"u/a", "io"}};
    EXPECT_EQ(evidenceErrorText([&] { DownloadVerificationProof::make(planOf({}), unreadable); }),
              "kimi-k3's transfer did not pass its own verification, so it hands over nothing");
    auto extraneous = summaryOf({});
    extraneous.verification.extraneous = {"stray"};
    EXPECT_NO_THROW(DownloadVerificationProof::make(planOf({}), extraneous));
}

TEST(DownloadProofs, SizeChecksAndMovedSizesAreNotDigests) {
    auto sizeOnly = verifiedAs(fb, 2);
    sizeOnly.digest = FileDigest::sha256(std::string(64, 'f'));
    EXPECT_EQ(evidenceErrorText([&] {
                  DownloadVerificationProof::make(planOf({fb, fa, fc}),
                                                  summaryOf({verifiedAs(fa, 1), sizeOnly, verifiedAs(fc, 3)}));
              }),
              "the transfer never digested 1 published file(s), the first being 'u/b'; a size check is not a digest "
              "and is not recorded as one");
    auto grown = verifiedAs(fa, 1);
    // The entry's own size and digest still match the plan. Only the size seen on the filesystem
    // moved, from 10 to 11, and that is enough for the file to count as never digested.
    grown.filesystem.sizeBytes = 11;
    try {
        DownloadVerificationProof::make(planOf({fa, fb}), summaryOf({grown}));
        FAIL() << "no error";
    } catch (const ArtifactDownloadEvidenceError& error) {
        // The text names only the first file, so the error value is compared instead. It must list
        // u/a, whose size moved, and u/b, which has no entry at all, in path order.
        EXPECT_EQ(error,
                  ArtifactDownloadEvidenceError(ArtifactDownloadEvidenceError::BytesNeverDigested{{"u/a", "u/b"}}));
    }
}

TEST(DownloadEvidenceErrors, TextsOfTheTransferEvidenceCases) {
    using DE = ArtifactDownloadEvidenceError;
    // With an empty list the text gives a count of 0 and an empty name, so `what()` must not read
    // a first element that is not there.
    EXPECT_STREQ(DE(DE::BytesNeverDigested{}).what(),
                 "the transfer never digested 0 published file(s), the first being ''; a size check is not a digest "
                 "and is not recorded as one");
    EXPECT_STREQ(DE(DE::PlanIsNotTheCompleteTree{"why"}).what(),
                 "the transfer's plan is not the repository's complete published tree: why");
    EXPECT_STREQ(DE(DE::RepositoryMoved{"a@1", "a@2"}).what(),
                 "the transfer fetched a@1 and the catalog now pins a@2; evidence is recorded against the revision "
                 "that was read");
    EXPECT_STREQ(DE(DE::IdentityMoved{"u/a"}).what(),
                 "'u/a' is no longer the object the transfer's closing pass checked");
    EXPECT_STREQ(DE(DE::NoPublishedDigests{ModelID{"k"}}).what(),
                 "k is built locally; no published digests exist to record");
    EXPECT_STREQ(DE(DE::DecodeNotProven{ModelID{"k"}}).what(),
                 "k is a coded container: the transfer checked its stored bytes, and what they decode to is proven by "
                 "a verification pass, not by the transfer");
}

}  // namespace
}  // namespace corvane
