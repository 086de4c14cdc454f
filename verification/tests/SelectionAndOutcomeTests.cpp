/*
 * Checks the decisions and sentences around verification without touching the disk. A small
 * published tree is totalled against a model descriptor, then narrowed to the files a full pass or
 * a budgeted spot check would read. Reports filled in by hand are turned into the summary a user
 * sees, and each error case into its sentence. Refusals are compared by their full text, so a
 * change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/selection/PublishedTreeSelection.hpp"
#include "verification/verifier/ArtifactVerificationError.hpp"

namespace corvane {
namespace {

using E = ArtifactVerificationError;

// The payload flag follows from the path alone, so the path decides which totals a file joins. It
// is worked out first because the path is moved away in the next statement. Every file gets the
// same digest, as these tests do not depend on its value.
RepoFile file(std::string path, std::uint64_t size) {
    const bool payload = RepoFile::isPayloadPath(path);
    return {std::move(path), size, FileDigest::sha256(std::string(64, 'a')), payload};
}

// Payload comes before metadata in both pairs, counts first and bytes second. Swapping two
// arguments still compiles.
ModelDescriptor descriptorOf(std::int64_t payloadFiles, std::int64_t metadataFiles, std::uint64_t payloadBytes,
                             std::uint64_t metadataBytes) {
    ModelDescriptor d;
    d.id = ModelID{"m"};
    d.payloadFileCount = payloadFiles;
    d.metadataFileCount = metadataFiles;
    d.payloadBytes = payloadBytes;
    d.metadataBytes = metadataBytes;
    return d;
}

// Keeps the order of the input, so comparing the result checks the order of a selection as well as
// its members.
std::vector<std::string> paths(const std::vector<RepoFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

// Returns a fixed text when nothing is thrown, so a missing refusal shows up as a plain mismatch.
// Exceptions of other types are not caught and fail the test.
template <typename F>
std::string errorText(F&& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    return "no error";
}

// Three payload files of 1000 + 200 + 0 = 1200 bytes and two metadata files of 30 + 4 = 34,
// together 1234. The list is out of path order on purpose for the sorting test, and u/c.bin is an
// empty payload, which a full pass must still take. Lambdas below can use it without a capture
// because it lives at namespace scope.
const std::vector<RepoFile> tree{file("u/b.bin", 1000), file("index.json", 30), file("u/a.bin", 200),
                                 file("u/manifest.json", 4), file("u/c.bin", 0)};

TEST(PublishedTreeTotals, EqualToTheDescriptorGiveTheTotals) {
    const auto totals = publishedTreeTotals(tree, descriptorOf(3, 2, 1200, 34), ModelID{"m"});
    // The fields are all files, payload files, metadata files, then all bytes, payload bytes and
    // metadata bytes.
    EXPECT_EQ(totals, (PublishedTreeTotals{5, 3, 2, 1234, 1200, 34}));
}

TEST(PublishedTreeTotals, FailuresNameTheRule) {
    EXPECT_EQ(errorText([] { publishedTreeTotals({}, descriptorOf(1, 0, 1, 0), ModelID{"m"}); }),
              "verification refused because the published tree for m is incomplete: zero files were returned");
    // One file is present but it is metadata, so this gets a different sentence from the empty
    // tree above.
    EXPECT_EQ(errorText([] { publishedTreeTotals({file("a.json", 1)}, descriptorOf(1, 0, 1, 0), ModelID{"m"}); }),
              "verification refused because the published tree for m is incomplete: zero payload files were returned");
    // Two figures are off, 5 metadata files against 2 and 33 metadata bytes against 34. A single
    // sentence carries all four expected and all four found values.
    EXPECT_EQ(errorText([] { publishedTreeTotals(tree, descriptorOf(3, 5, 1200, 33), ModelID{"m"}); }),
              "verification refused because the published tree for m is incomplete: expected 3 payload/5 metadata "
              "files and 1200/33 bytes, got 3/2 files and 1200/34 bytes");
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(errorText([&] {
                  // An unchecked sum of the maximum and 1 would wrap to 0, and the descriptor
                  // promises 2 files and 0 bytes. The wrapped total would therefore pass as a
                  // match, so the overflow must be caught while adding.
                  publishedTreeTotals({file("u/a", max), file("u/b", 1)}, descriptorOf(2, 0, 0, 0), ModelID{"m"});
              }),
              "verification refused because the published payload byte total exceeds UInt64");
    EXPECT_EQ(errorText([&] {
                  // The path b has no folder and counts as metadata. Payload and metadata each fit
                  // on their own and only their sum overflows. The descriptor's 0 payload bytes do
                  // not match either, yet the overflow is what gets reported.
                  publishedTreeTotals({file("u/a", max), file("b", 1)}, descriptorOf(1, 1, 0, 0), ModelID{"m"});
              }),
              "verification refused because the complete published tree byte total exceeds UInt64");
    // Here the tree is tiny and the descriptor's own sum, the maximum plus 1, overflows. That is
    // reported ahead of the mismatch between 1 byte and the maximum.
    EXPECT_EQ(errorText([&] { publishedTreeTotals({file("u/a", 1)}, descriptorOf(1, 0, max, 1), ModelID{"m"}); }),
              "verification refused because the descriptor's complete byte total exceeds UInt64");
    EXPECT_EQ(errorText([&] {
                  publishedTreeTotals({file("u/a", 1)}, descriptorOf(std::numeric_limits<std::int64_t>::max(), 1, 1, 0),
                                      ModelID{"m"});
              }),
              "verification refused because the descriptor's complete file count exceeds UInt64");
}

TEST(Selections, FullTakesEveryFileInPathOrder) {
    // A full pass sorts by path and leaves nothing out: metadata and the empty u/c.bin are both
    // included.
    EXPECT_EQ(paths(verificationSelection(tree, ArtifactVerificationRequest::full())),
              (std::vector<std::string>{"index.json", "u/a.bin", "u/b.bin", "u/c.bin", "u/manifest.json"}));
    EXPECT_EQ(errorText([] { verificationSelection({}, ArtifactVerificationRequest::full()); }),
              "verification refused because the published tree or its payload set is empty");
    // Metadata alone is refused with the same sentence as an empty tree.
    EXPECT_EQ(errorText([] { verificationSelection({file("a.json", 3)}, ArtifactVerificationRequest::full()); }),
              "verification refused because the published tree or its payload set is empty");
}

// One spot check: a tree in any order, a byte budget and the paths expected in the order they are
// picked, which is largest first and not by path.
struct SpotCase {
    std::string name;
    std::vector<RepoFile> tree;
    std::uint64_t budget;
    std::vector<std::string> selected;  // empty: budgetTooSmall carrying the budget
};

std::ostream& operator<<(std::ostream& out, const SpotCase& c) { return out << c.name; }

class SpotChecks : public ::testing::TestWithParam<SpotCase> {};

TEST_P(SpotChecks, GreedilyFillTheBudgetLargestFirst) {
    const auto& c = GetParam();
    // An empty expectation stands for a refusal, so a row cannot describe a successful but empty
    // selection.
    if (c.selected.empty()) {
        EXPECT_EQ(errorText([&] { verificationSelection(c.tree, ArtifactVerificationRequest::spotCheck(c.budget)); }),
                  "verification refused because no positive-size payload fits the " + std::to_string(c.budget) +
                      "-byte budget");
    } else {
        EXPECT_EQ(paths(verificationSelection(c.tree, ArtifactVerificationRequest::spotCheck(c.budget))), c.selected);
    }
}

// The first row with a budget of 100: 80 is taken and leaves 20, 50 no longer fits and is skipped,
// and 20 fits exactly. Skipping without stopping is what lets the smaller file in. In the third
// row 50 + 50 uses up the budget, so the 1-byte file is left out. Metadata and empty files do not
// count even when they would fit. A budget of 0 on an empty tree gives the budget sentence, not
// the one about an empty tree.
INSTANTIATE_TEST_SUITE_P(
    Greedy, SpotChecks,
    ::testing::Values(
        SpotCase{"skipsALargeFileAndTakesASmallerOne",
                 {file("u/c", 20), file("u/a", 80), file("u/b", 50)},
                 100,
                 {"u/a", "u/c"}},
        SpotCase{"tiesGoToTheSmallerPath", {file("b/x", 50), file("a/y", 50)}, 50, {"a/y"}},
        SpotCase{"stopsWhenTheBudgetIsMet", {file("u/a", 50), file("u/b", 50), file("u/c", 1)}, 100, {"u/a", "u/b"}},
        SpotCase{"neverMetadataOrEmptyFiles", {file("big.json", 5), file("u/e", 0), file("u/s", 3)}, 10, {"u/s"}},
        SpotCase{"budgetZeroEvenOnAnEmptyTree", {}, 0, {}}, SpotCase{"noPayloadAtAll", {file("a.json", 1)}, 10, {}},
        SpotCase{"everyFileTooLarge", {file("u/a", 11), file("u/e", 0)}, 10, {}}),
    [](const ::testing::TestParamInfo<SpotCase>& info) { return info.param.name; });

TEST(ByteTotals, CarryTheCallersContextOnOverflow) {
    // An empty list totals 0 without an error, and the context text matters only when the sum
    // overflows.
    EXPECT_EQ(byteTotal({}, "x"), 0u);
    EXPECT_EQ(byteTotal(tree, "x"), 1234u);
    // The second argument is placed into the sentence word for word, so callers pass a phrase that
    // reads well before the word exceeds.
    EXPECT_EQ(errorText([] {
                  byteTotal({file("u/a", std::numeric_limits<std::uint64_t>::max()), file("u/b", 1)},
                            "the selected verification byte total");
              }),
              "verification refused because the selected verification byte total exceeds UInt64");
}

// A report with no findings for any file; each test adds the lists it needs.
VerificationReport report() {
    VerificationReport r;
    r.model = ModelID{"kimi-k3"};
    return r;
}

TEST(OutcomeSentences, CleanReportsMatchedTheDigests) {
    auto r = report();
    // A stray extra file does not spoil a clean result and is not mentioned in the sentence.
    r.extraneous = {"stray"};
    r.ok = {"a"};
    // The last argument is the number of files checked. It is left out for a full pass, so the 9
    // does not appear, while the spot check below prints its 1.
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::full(), 9),
              "every published file matched the digests kimi-k3 publishes.");
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::spotCheck(5), 1),
              "1 of the largest payload files matched the digests kimi-k3 publishes.");
    // Five files carried forward and none re-read. The re-read count is printed even at 0, while
    // the final 0 leaves out the part about files no longer published.
    r.carryForward = ArtifactCarryForwardSummary{"r", ArtifactVerification::fullyVerified, 5, 0, 0, 0};
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::full(), 9),
              "every published file matched the digests kimi-k3 publishes. 0 files re-read, 5 carried forward from "
              "the previous revision.");
}

// Digests recorded on this machine (a sample's own record) are named as such: a clean pass
// claims none of the publisher's digests, and a failing one counts the recorded files.
TEST(OutcomeSentences, ALocalRecordIsNamedAndNoPublishedDigestIsClaimed) {
    auto r = report();
    r.ok = {"a"};
    const std::optional<std::string> record = "the sample folder's own record";
    // The optional fourth argument names the local record. It replaces the claim about published
    // digests and changes the subject from published to recorded files.
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::full(), 9, record),
              "every recorded file matched the digests in the sample folder's own record, made on this machine: no "
              "digest kimi-k3 publishes was checked.");
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::spotCheck(5), 1, record),
              "1 of the largest payload files matched the digests in the sample folder's own record, made on this "
              "machine: no digest kimi-k3 publishes was checked.");
    // The same report with one missing file becomes a failure although a.bin's counterpart in the
    // ok list stays. A failing summary leaves out the record's name and only says that recorded
    // files were checked.
    r.missing = {"b"};
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::full(), 2, record),
              "Checked every recorded file: 1 missing.");
}

TEST(OutcomeSentences, FailuresAreCountedInOrder) {
    auto r = report();
    r.missing = {"a"};
    // Two entries give the count 2. Kinds with no entries are left out of the sentence.
    r.wrongDigest = {{"b", DigestAlgorithm::sha256, "x", "y"}, {"c", DigestAlgorithm::sha256, "x", "y"}};
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::spotCheck(5), 12),
              "Checked 12 of the largest payload files: 1 missing, 2 with a wrong digest.");
    // Starts from a fresh report so that the counts above do not leak into this one.
    r = report();
    r.wrongSize = {{"a", 1, 2}};
    r.unreadable = {{"b", "io"}};
    // With 3 carried forward, 1 re-read and 2 dropped, the sentence uses the singular file for 1
    // and adds the last part because its count is not 0.
    r.carryForward = ArtifactCarryForwardSummary{"r", ArtifactVerification::spotChecked, 3, 1, 0, 2};
    EXPECT_EQ(outcomeSummary(r, ArtifactVerificationRequest::full(), 4),
              "Checked every published file: 1 the wrong size, 1 unreadable. 1 file re-read, 3 carried forward from "
              "the previous revision, 2 no longer published.");
}

// One row of the sentence table; the name also serves as the test's suffix, so it must be unique.
struct VerificationErrorText {
    std::string name;
    E::Case errorCase;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const VerificationErrorText& c) { return out << c.name; }

class VerificationErrorTexts : public ::testing::TestWithParam<VerificationErrorText> {};

TEST_P(VerificationErrorTexts, AreTheSentencesShownToTheUser) {
    EXPECT_EQ(std::string(E(GetParam().errorCase).what()), GetParam().text);
}

// The flag in a coding mismatch picks between two sentences: true means the artifact is coded and
// the catalogue entry is not, false the reverse. Both rows are needed to cover that single case.
INSTANTIATE_TEST_SUITE_P(
    AllCases, VerificationErrorTexts,
    ::testing::Values(
        VerificationErrorText{"unidentifiedArtifact", E::UnidentifiedArtifact{"/m/x"},
                              "'/m/x' does not name a model this build knows, so there is no digest table to check "
                              "it against"},
        VerificationErrorText{"noPublishedDigests", E::NoPublishedDigests{ModelID{"k"}},
                              "k is built locally; no published digests exist to check these bytes against"},
        VerificationErrorText{"budgetTooSmallZero", E::BudgetTooSmall{0},
                              "verification refused because no positive-size payload fits the 0-byte budget"},
        VerificationErrorText{"persistentFileIDsUnavailable", E::PersistentFileIDsUnavailable{"/m"},
                              "verification refused because the volume containing '/m' does not report persistent "
                              "file identifiers"},
        VerificationErrorText{"filesystemChanged", E::FilesystemChanged{"a", "gone"},
                              "verification refused because 'a' changed: gone"},
        VerificationErrorText{"filesystemUnavailable", E::FilesystemUnavailable{"a", "gone"},
                              "verification could not establish the identity of 'a': gone"},
        VerificationErrorText{"codedArtifactUncodedEntry", E::ContainerCodingMismatch{ModelID{"k"}, true},
                              "verification refused because this artifact is a coded container and k's catalogue "
                              "entry describes an uncoded one"},
        VerificationErrorText{"uncodedArtifactCodedEntry", E::ContainerCodingMismatch{ModelID{"k"}, false},
                              "verification refused because k's catalogue entry describes a coded container and this "
                              "artifact is not one"},
        VerificationErrorText{"codedTableUnusable", E::CodedTableUnusable{ModelID{"k"}, "why"},
                              "verification refused because k's coded index cannot be used: why"},
        VerificationErrorText{"alreadyInProgress", E::VerificationAlreadyInProgress{},
                              "verification refused because this verifier is already running a pass"},
        VerificationErrorText{"cancelled", E::Cancelled{}, "cancelled"}),
    [](const ::testing::TestParamInfo<VerificationErrorText>& info) { return info.param.name; });

TEST(VerificationErrorMapping, FilesystemEvidenceErrorsKeepTheirPath) {
    // This error carries its own path, a/b, which must win over the /root handed in. The mapping
    // also keeps the error's full sentence as the reason.
    const ArtifactFilesystemEvidenceError aliased(ArtifactFilesystemEvidenceError::Aliased{"a/b", "a/c"});
    EXPECT_EQ(verificationError(aliased, "/root", true),
              E(E::FilesystemChanged{"a/b", "'a/b' aliases the same filesystem object as 'a/c'"}));
    // An ordinary exception has no path of its own, so the one passed in is used. With false as
    // the last argument it is reported as unavailable, where the call above, with true, gives a
    // change.
    EXPECT_EQ(verificationError(std::runtime_error("boom"), "/root", false),
              E(E::FilesystemUnavailable{"/root", "boom"}));
}

}  // namespace
}  // namespace corvane
