/*
 * Exercises how a DownloadPlan is built, validated, totalled and decoded, and how a claim read
 * from index.json text is reconciled with the file tree. Small builders make the plans through
 * DownloadPlan::make, which also builds plans that break the rules, such as one without files;
 * refusing them is the job of validateDownloadPlan. A table pairs a plan with the refusal it must
 * cause, or with none. The claim tests feed raw text to the reader, and the reconciliation tests
 * compare counts, deltas and notes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "hub/errors/DownloadError.hpp"
#include "hub/plans/DownloadPlan.hpp"

namespace corvane {
namespace {

// Forty lowercase hex digits, the form the revision rule asks for.
const std::string planPin = "0123456789abcdef0123456789abcdef01234567";

// Produces a file that breaks no rule as long as its path and size are fine: the digest has 64 hex
// digits and the payload flag follows the path's own classification.
RepoFile planFile(std::string path, std::uint64_t size = 10) {
    // Worked out before the path is moved. Braced initialisers run left to right, so a call placed
    // inside the braces would look at a moved-from string.
    const bool payload = RepoFile::isPayloadPath(path);
    return RepoFile{std::move(path), size, FileDigest::sha256(std::string(64, 'a')), payload};
}

// Passes no index claim. The defaults for repository and revision are valid, so a row overrides
// only the part it wants to break.
DownloadPlan downloadPlanOf(std::vector<RepoFile> files, std::string repo = "owner/name",
                            std::string revision = planPin) {
    return DownloadPlan::make(ModelID{"m"}, {std::move(repo), std::move(revision)}, std::move(files), std::nullopt);
}

// Pairs a finished plan with its expected refusal; nullopt means the plan must pass.
struct ValidityCase {
    std::string name;
    DownloadPlan plan;
    std::optional<DownloadError::InvalidOption> refusal;
};
std::ostream& operator<<(std::ostream& out, const ValidityCase& c) { return out << c.name; }

class PlanValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(PlanValidity, RefusesTheFirstBrokenRule) {
    const auto& c = GetParam();
    try {
        validateDownloadPlan(c.plan);
        // Reached only when validation returned normally, so a row that expects a refusal fails
        // here.
        EXPECT_FALSE(c.refusal) << "expected a refusal";
    } catch (const DownloadError& error) {
        // An assertion, not an expectation: it leaves the test before the next line would
        // dereference an empty optional.
        ASSERT_TRUE(c.refusal) << error.what();
        EXPECT_EQ(error, DownloadError(*c.refusal)) << error.what();
    }
}

// Swaps the digest before the plan is made, so the reconciliation is derived from the final file
// and the digest stays the only thing that can be refused.
DownloadPlan withDigest(FileDigest digest) {
    auto f = planFile("u/a.bin");
    f.digest = std::move(digest);
    return downloadPlanOf({f});
}

// DownloadPlan::make derives a matching reconciliation, so the mismatch has to be put in
// afterwards. The only file has 10 bytes and the stored figure becomes 11.
DownloadPlan withStaleReconciliation() {
    auto plan = downloadPlanOf({planFile("u/a.bin")});
    plan.reconciliation.treeBytes = 11;
    return plan;
}

// A root index.json does not count as payload, so raising the flag by hand contradicts the path's
// classification.
DownloadPlan withWrongPayloadFlag() {
    auto f = planFile("index.json");
    f.isPayload = true;
    return downloadPlanOf({f});
}

const std::uint64_t planU64max = std::numeric_limits<std::uint64_t>::max();

// Control characters are judged by code point, not by byte: the UTF-8 pair C2 85 is U+0085 and
// refused, while C3 A9 is an accented letter and accepted. A path component may have 255 bytes but
// not 256. A file below another planned file is refused in either listing order, and the lower
// path, u/a/b, is named both times. In the overflow row the first file already fills the 64-bit
// range, so the refusal names u/b.bin, whose single byte no longer fits.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanValidity,
    ::testing::Values(
        ValidityCase{"Valid",
                     downloadPlanOf({planFile("index.json"), planFile("u/a.bin"), planFile("u/manifest.json")}),
                     std::nullopt},
        ValidityCase{"BadRepository", downloadPlanOf({planFile("u/a.bin")}, "owner/na me"),
                     DownloadError::InvalidOption{"downloadPlan.repoID", "owner/na me",
                                                  "a canonical Hugging Face repository ID in the form 'owner/name'"}},
        ValidityCase{"UpperCaseRevision",
                     downloadPlanOf({planFile("u/a.bin")}, "owner/name", "ABCDEF0123456789ABCDEF0123456789ABCDEF01"),
                     DownloadError::InvalidOption{"downloadPlan.revision", "ABCDEF0123456789ABCDEF0123456789ABCDEF01",
                                                  "a lowercase 40-hex commit"}},
        ValidityCase{"NoFiles", downloadPlanOf({}),
                     DownloadError::InvalidOption{"downloadPlan.files", "0", "at least one file"}},
        ValidityCase{
            "DotDotPath", downloadPlanOf({planFile("u/../a.bin")}),
            DownloadError::InvalidOption{"downloadPlan.path", "u/../a.bin", "a canonical repository-relative path"}},
        ValidityCase{"NewlineInPath", downloadPlanOf({planFile("u/a\nb.bin")}),
                     DownloadError::InvalidOption{"downloadPlan.path", "u/a\nb.bin",
                                                  "a path without control characters (found U+000A)"}},
        ValidityCase{"DeleteInPath", downloadPlanOf({planFile("u/a\x7F.bin")}),
                     DownloadError::InvalidOption{"downloadPlan.path", "u/a\x7F.bin",
                                                  "a path without control characters (found U+007F)"}},
        ValidityCase{"C1ControlInPath", downloadPlanOf({planFile("u/a\xC2\x85.bin")}),
                     DownloadError::InvalidOption{"downloadPlan.path", "u/a\xC2\x85.bin",
                                                  "a path without control characters (found U+0085)"}},
        ValidityCase{"NonControlNonAsciiIsAccepted", downloadPlanOf({planFile("u/caf\xC3\xA9.bin")}), std::nullopt},
        ValidityCase{"ComponentOf255BytesIsAccepted", downloadPlanOf({planFile("u/" + std::string(255, 'c'))}),
                     std::nullopt},
        ValidityCase{"ComponentOver255Bytes", downloadPlanOf({planFile("u/" + std::string(256, 'c'))}),
                     DownloadError::InvalidOption{"downloadPlan.path", "u/" + std::string(256, 'c'),
                                                  "a path whose every component is at most 255 bytes"}},
        ValidityCase{
            "PathTwice", downloadPlanOf({planFile("u/a.bin"), planFile("u/a.bin")}),
            DownloadError::InvalidOption{"downloadPlan.path", "u/a.bin", "a path occurring exactly once in the plan"}},
        ValidityCase{"PartFileOfAnother", downloadPlanOf({planFile("u/x"), planFile("u/x.corvane-part")}),
                     DownloadError::InvalidOption{"downloadPlan.path", "u/x.corvane-part",
                                                  "a path that is not another planned file's part file"}},
        ValidityCase{"FileUsedAsFolder", downloadPlanOf({planFile("u/a"), planFile("u/a/b")}),
                     DownloadError::InvalidOption{"downloadPlan.path", "u/a/b",
                                                  "a path that does not lie below another planned file"}},
        ValidityCase{"FolderOfAnEarlierListedFile", downloadPlanOf({planFile("u/a/b"), planFile("u/a")}),
                     DownloadError::InvalidOption{"downloadPlan.path", "u/a/b",
                                                  "a path that does not lie below another planned file"}},
        ValidityCase{
            "WrongPayloadFlag", withWrongPayloadFlag(),
            DownloadError::InvalidOption{"downloadPlan.isPayload", "index.json", "the repository path classification"}},
        ValidityCase{
            "ShortSHA256", withDigest(FileDigest::sha256("abc")),
            DownloadError::InvalidOption{"downloadPlan.digest", "abc", "a 64-digit hexadecimal sha256 digest"}},
        ValidityCase{"NonHexGitBlob", withDigest(FileDigest::gitBlobSHA1(std::string(39, 'a') + "g")),
                     DownloadError::InvalidOption{"downloadPlan.digest", std::string(39, 'a') + "g",
                                                  "a 40-digit hexadecimal gitBlobSHA1 digest"}},
        ValidityCase{"UpperCaseDigestIsAccepted", withDigest(FileDigest::sha256(std::string(64, 'A'))), std::nullopt},
        ValidityCase{
            "OverflowingTotal", downloadPlanOf({planFile("u/a.bin", planU64max), planFile("u/b.bin", 1)}),
            DownloadError::InvalidOption{"downloadPlan.totalBytes", "u/b.bin", "a byte total representable by UInt64"}},
        ValidityCase{"StaleReconciliation", withStaleReconciliation(),
                     DownloadError::InvalidOption{"downloadPlan.reconciliation", "a stored reconciliation that differs",
                                                  "the reconciliation derived from downloadPlan.files and "
                                                  "downloadPlan.index"}}),
    [](const ::testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

TEST(DownloadPlans, DigestsAreLowerCasedOnIngest) {
    auto plan = withDigest(FileDigest::sha256(std::string(64, 'A')));
    const auto lowered = withLowercasedDigests(plan);
    EXPECT_EQ(lowered.files[0].digest, FileDigest::sha256(std::string(64, 'a')));
    // Encodes plan, not lowered, so this check covers the lower-casing done by decoding on its
    // own.
    nlohmann::json json = plan;
    EXPECT_EQ(DownloadPlan::decode(StrictReader(json)).files[0].digest, FileDigest::sha256(std::string(64, 'a')));
}

TEST(DownloadPlans, TotalsSaturateAndReportInconsistency) {
    const auto plan = downloadPlanOf({planFile("u/a.bin", planU64max), planFile("u/b.bin", 1)});
    // The sum would wrap to 0, but it stays at the largest value. Since that looks like a real
    // total, byteTotalsAreConsistent is what tells a caller that it overflowed.
    EXPECT_EQ(plan.totalBytes(), planU64max);
    EXPECT_FALSE(plan.byteTotalsAreConsistent());
    const auto empty = downloadPlanOf({});
    // Validation refuses a plan without files, yet its totals must still answer zero and count as
    // consistent.
    EXPECT_EQ(empty.largestFileBytes(), 0u);
    EXPECT_EQ(empty.totalBytes(), 0u);
    EXPECT_TRUE(empty.byteTotalsAreConsistent());
    const auto mixed = downloadPlanOf({planFile("index.json", 3), planFile("u/a.bin", 7)});
    // Only u/a.bin is payload here; index.json goes to the other total, which splits the 10 bytes
    // into 7 and 3.
    EXPECT_EQ(mixed.payloadBytes(), 7u);
    EXPECT_EQ(mixed.nonPayloadBytes(), 3u);
    EXPECT_EQ(mixed.file("u/a.bin")->sizeBytes, 7u);
    // An unplanned path gives a null pointer, so callers have to test the result before using it.
    EXPECT_EQ(mixed.file("u/missing"), nullptr);
}

TEST(DownloadPlans, JSONRoundTripLeavesAbsentIndexOut) {
    auto plan = downloadPlanOf({planFile("index.json", 3), planFile("u/a.bin", 7)});
    nlohmann::json json = plan;
    // Absence is shown by leaving the member out, not by a null.
    EXPECT_FALSE(json.contains("index"));
    EXPECT_EQ(DownloadPlan::decode(StrictReader(json)), plan);
    // The claim has a source repository but no source revision, so the round trip covers a set and
    // an unset optional inside it.
    plan = DownloadPlan::make(ModelID{"m"}, {"a/b", planPin}, {planFile("u/a.bin", 7)},
                              IndexClaim{1, 7, "x/y", std::nullopt});
    EXPECT_EQ(DownloadPlan::decode(StrictReader(nlohmann::json(plan))), plan);
}

// The claim's values are file count, bytes, source repository and source revision, in that order.
// An empty claim means the text yields none at all.
struct ClaimCase {
    std::string name;
    std::string index;
    std::optional<IndexClaim> claim;
};
std::ostream& operator<<(std::ostream& out, const ClaimCase& c) { return out << c.name; }

class IndexClaims : public ::testing::TestWithParam<ClaimCase> {};

// Unusable text must give nullopt, even when it is not JSON; an exception would fail the row.
TEST_P(IndexClaims, ReadWholeNumbersOnly) { EXPECT_EQ(IndexClaim::fromIndexJSON(GetParam().index), GetParam().claim); }

// A claim needs both a count and a byte total. The files member wins over file_count, and a files
// of the wrong type ends the reading without trying file_count. Counts in units are added up,
// entries without one adding nothing: 2 + 0 + 0 + 3 = 5. Bytes may be written as 10.0 but not as
// 10.5, -1 or true. 9223372036854775808 is 2^63, one above the signed 64-bit maximum. A
// source_repo that is not text is dropped and the rest of the claim kept.
INSTANTIATE_TEST_SUITE_P(
    Indexes, IndexClaims,
    ::testing::Values(
        ClaimCase{"FilesBeforeFileCount", R"({"files":3,"file_count":4,"bytes":10})",
                  IndexClaim{3, 10, std::nullopt, std::nullopt}},
        ClaimCase{"FilesNotANumber", R"({"files":[1],"file_count":4,"bytes":10})", std::nullopt},
        ClaimCase{"UnitsSummed", R"({"units":[{"files":2},{},{"other":1},{"files":3}],"total_bytes":7})",
                  IndexClaim{5, 7, std::nullopt, std::nullopt}},
        ClaimCase{"UnitFilesAsText", R"({"units":[{"files":"2"}],"total_bytes":7})", std::nullopt},
        ClaimCase{"WholeFloatBytes", R"({"files":1,"bytes":10.0})", IndexClaim{1, 10, std::nullopt, std::nullopt}},
        ClaimCase{"FractionalBytes", R"({"files":1,"bytes":10.5})", std::nullopt},
        ClaimCase{"NegativeBytes", R"({"files":1,"bytes":-1})", std::nullopt},
        ClaimCase{"BooleanBytes", R"({"files":1,"bytes":true})", std::nullopt},
        ClaimCase{"NoBytes", R"({"files":1})", std::nullopt},
        ClaimCase{"CountAboveSignedRange", R"({"file_count":9223372036854775808,"bytes":1})", std::nullopt},
        ClaimCase{"SourceRepoNotText", R"({"files":1,"bytes":1,"source_repo":5,"source_revision":"r"})",
                  IndexClaim{1, 1, std::nullopt, "r"}},
        ClaimCase{"Array", "[]", std::nullopt}, ClaimCase{"EmptyObject", "{}", std::nullopt},
        ClaimCase{"NotJSON", "index", std::nullopt}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return info.param.name; });

TEST(IndexReconciliations, NotesAndClampedDeltas) {
    // Only payload is compared with a claim: 400 + 500 gives 900 bytes in 2 files, and the 9 bytes
    // of index.json stay out. That is why the claim of 2 and 900 further down agrees.
    const std::vector<RepoFile> tree{planFile("u/a.bin", 400), planFile("u/b.bin", 500), planFile("index.json", 9)};
    const auto none = IndexReconciliation::make(tree, std::nullopt);
    // Having no claim counts as consistent but still leaves a note, whereas an agreeing claim
    // leaves none. A note by itself is therefore no sign of a mismatch.
    EXPECT_TRUE(none.isConsistent());
    EXPECT_EQ(none.note, "no index.json was published at the repository root; the tree is the only record");
    std::vector<RepoFile> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(planFile("u/" + std::to_string(i), 100));
    const auto differs = IndexReconciliation::make(nine, IndexClaim{10, 1000, std::nullopt, std::nullopt});
    // Deltas are the claim minus the tree: 10 - 9 = 1 file and 1000 - 900 = 100 bytes. A tree
    // larger than its claim gives a negative number.
    EXPECT_EQ(differs.fileCountDelta, 1);
    EXPECT_EQ(differs.byteDelta, 100);
    EXPECT_EQ(differs.note,
              "index.json declares 10 payload files totalling 1000 bytes; the tree holds 9 totalling 900. "
              "The tree is what will be fetched.");
    const auto same = IndexReconciliation::make(tree, IndexClaim{2, 900, std::nullopt, std::nullopt});
    EXPECT_TRUE(same.isConsistent());
    EXPECT_FALSE(same.note);
    // The claim of 0 minus this size lies 5 below the smallest signed 64-bit value, so the delta
    // is clamped there and does not wrap to a positive number.
    EXPECT_EQ(IndexReconciliation::make({planFile("u/a", 9'223'372'036'854'775'813ULL)},
                                        IndexClaim{1, 0, std::nullopt, std::nullopt})
                  .byteDelta,
              std::numeric_limits<std::int64_t>::min());
    // The opposite end: the claimed bytes exceed the signed maximum by far and are clamped, while
    // the file delta of 5 stays exact.
    const auto huge = IndexReconciliation::make({}, IndexClaim{5, planU64max, std::nullopt, std::nullopt});
    EXPECT_EQ(huge.byteDelta, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(huge.fileCountDelta, 5);
}

}  // namespace
}  // namespace corvane
