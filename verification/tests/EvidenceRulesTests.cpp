/*
 * Pins down when verification evidence counts as well formed, how a plan identity is hashed, when
 * a live file matches its recorded identity, and the wording of filesystem evidence errors. The
 * well-formedness tests start from a valid full or spot-check record, apply one edit from a table
 * and expect a refusal. Because sizes, counts and identities in a record depend on each other,
 * some edits also refresh the derived fields through rehash(). The remaining tests compare
 * computed identities, matches and messages with expected values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>

#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/FileError.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/evidence/FilesystemIdentityMatch.hpp"
#include "verification/evidence/PlanIdentity.hpp"

namespace corvane {
namespace {

// Sixty-four lower-case hex characters, the shape of a SHA-256 digest, without being the hash of
// anything in these tests.
const std::string treeTag = std::string(64, 'c');

// Uses size both as the expected size and as the size on disk, so the two agree until a test
// changes one. The digest repeats one letter from a to f chosen by inode: 12 gives 12 % 6 = 0 and
// so 'a', 13 gives 'b'. Device 7 is also the device of the root in fullEvidence().
ArtifactVerifiedFile verified(std::string path, std::uint64_t size, bool payload, std::uint64_t inode) {
    return {std::move(path), size, FileDigest::sha256(std::string(64, static_cast<char>('a' + inode % 6))), payload,
            ArtifactFilesystemIdentity{7, inode, size, 100, 1, 200, 2}};
}

// Keeps only the fields a plan identity covers. The filesystem part is dropped, so a test can
// change an inode or device without having to refresh the identity.
std::vector<RepoFile> entriesOf(const std::vector<ArtifactVerifiedFile>& files) {
    std::vector<RepoFile> entries;
    for (const auto& file : files) entries.push_back({file.path, file.expectedSizeBytes, file.digest, file.isPayload});
    return entries;
}

// A well-formed full verification of a two-payload, one-metadata tree.
ArtifactVerificationEvidence fullEvidence() {
    ArtifactVerificationEvidence e;
    e.model = ModelID::kimiK3;
    e.repository = {"selvarek/Kimi-K3-corvane", std::string(40, '0')};
    e.files = {verified("index.json", 10, false, 11), verified("layers/0.bin", 300, true, 12),
               verified("layers/1.bin", 200, true, 13)};
    // Needs files to be filled in already. In a full verification the selection is the whole tree,
    // hence one value for both identities.
    e.selectedPlanIdentity = e.treeIdentity = planIdentity(entriesOf(e.files));
    e.completenessAuthorityIdentity = treeTag;
    // The totals have to agree with the list above: 2 + 1 = 3 files, and 300 + 200 payload bytes
    // plus 10 of metadata make 510.
    e.treeFileCount = 3;
    e.treePayloadFileCount = 2;
    e.treeMetadataFileCount = 1;
    e.treeBytes = 510;
    e.treePayloadBytes = 500;
    e.treeMetadataBytes = 10;
    e.selectedBytes = 510;
    e.root = {7, 10, 0, 1, 0, 1, 0};
    e.persistentVolume = ArtifactPersistentVolumeIdentity{"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"};
    return e;
}

// A well-formed spot check of the larger payload file of the same tree.
ArtifactVerificationEvidence spotEvidence() {
    auto e = fullEvidence();
    // Only the selection shrinks, to 300 of the 500 payload bytes. The tree's identity, counts and
    // totals go on describing all three files.
    e.files = {verified("layers/0.bin", 300, true, 12)};
    e.selectedPlanIdentity = planIdentity(entriesOf(e.files));
    e.selectedBytes = 300;
    return e;
}

// Refreshes the fields derived from the file list after an edit to it, so that a stale selected
// identity or byte sum is not what gets the record refused. The tree's own identity and totals are
// left as they were.
void rehash(ArtifactVerificationEvidence& e) {
    e.selectedPlanIdentity = planIdentity(entriesOf(e.files));
    e.selectedBytes = 0;
    for (const auto& file : e.files) e.selectedBytes += file.expectedSizeBytes;
}

// One row of the table: an edit, and the state for which the edited record must be refused. The
// name becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
struct BrokenRule {
    std::string name;
    ArtifactVerification state;
    std::function<void(ArtifactVerificationEvidence&)> breakIt;
    // Picks the record that breakIt receives: the spot check when true, the full verification
    // otherwise.
    bool fromSpotCheck = false;
};

// Lets GoogleTest print the rule's name for a failing case instead of a dump of the struct's
// bytes.
std::ostream& operator<<(std::ostream& out, const BrokenRule& rule) { return out << rule.name; }

// The instantiated cases run under the InRuleOrder/ prefix, so the plain TEST below can share this
// suite name.
class EvidenceWellFormedness : public ::testing::TestWithParam<BrokenRule> {};

// Guards the table: if a base record were already ill formed, each refusal there would pass
// without proving anything.
TEST(EvidenceWellFormedness, TheBaseEvidenceIsWellFormedForItsState) {
    EXPECT_TRUE(fullEvidence().isWellFormed(ArtifactVerification::fullyVerified));
    EXPECT_TRUE(spotEvidence().isWellFormed(ArtifactVerification::spotChecked));
    auto withoutVolume = fullEvidence();
    withoutVolume.persistentVolume.reset();
    withoutVolume.files[1].filesystem.device = 99;  // devices only bind when a UUID is recorded
    EXPECT_TRUE(withoutVolume.isWellFormed(ArtifactVerification::fullyVerified));
}

TEST_P(EvidenceWellFormedness, BreakingOneRuleMakesItIllFormed) {
    // Both builders return a fresh record by value, so no edit carries over into another case.
    auto e = GetParam().fromSpotCheck ? spotEvidence() : fullEvidence();
    GetParam().breakIt(e);
    EXPECT_FALSE(e.isWellFormed(GetParam().state));
}

using V = ArtifactVerification;
using Ev = ArtifactVerificationEvidence;

// A trailing true starts the case from the spot check. Three rows edit nothing, since the pairing
// of record and state is the fault: a full record judged as unverified, a full record judged as a
// spot check, where index.json is listed metadata, and a spot check judged as full.
INSTANTIATE_TEST_SUITE_P(
    InRuleOrder, EvidenceWellFormedness,
    ::testing::Values(
        BrokenRule{"schemaVersion2", V::fullyVerified, [](Ev& e) { e.schemaVersion = 2; }},
        BrokenRule{"schemaVersion1", V::fullyVerified, [](Ev& e) { e.schemaVersion = 1; }},
        BrokenRule{"upperCaseRevision", V::fullyVerified, [](Ev& e) { e.repository.revision = std::string(40, 'A'); }},
        BrokenRule{"shortRevision", V::fullyVerified, [](Ev& e) { e.repository.revision = std::string(39, '0'); }},
        BrokenRule{"repositoryWithThreeParts", V::fullyVerified, [](Ev& e) { e.repository.repoID = "a/b/c"; }},
        BrokenRule{"repositoryDotDot", V::fullyVerified, [](Ev& e) { e.repository.repoID = "../b"; }},
        BrokenRule{"upperCaseTreeIdentity", V::fullyVerified,
                   [](Ev& e) {
                       // Digits pass through unchanged and a to f become A to F, so the text keeps
                       // its length and its hex value.
                       for (auto& c : e.treeIdentity) c = static_cast<char>(std::toupper(c));
                   }},
        BrokenRule{"emptyCompletenessAuthority", V::fullyVerified, [](Ev& e) { e.completenessAuthorityIdentity = ""; }},
        BrokenRule{"shortSelectedIdentity", V::spotChecked, [](Ev& e) { e.selectedPlanIdentity.pop_back(); }, true},
        BrokenRule{"noPayloadInTree", V::fullyVerified, [](Ev& e) { e.treePayloadFileCount = 0; }},
        BrokenRule{"negativeMetadataCount", V::fullyVerified, [](Ev& e) { e.treeMetadataFileCount = -1; }},
        BrokenRule{"noFiles", V::fullyVerified, [](Ev& e) { e.files.clear(); }},
        BrokenRule{"moreFilesThanTheTree", V::fullyVerified, [](Ev& e) { e.treeFileCount = 2; }},
        BrokenRule{"unverifiedState", V::unverified, [](Ev&) {}},
        BrokenRule{"countsDoNotAdd", V::fullyVerified,
                   [](Ev& e) {
                       // 4 against 2 + 1 = 3. Going up instead of down keeps the three listed
                       // files within the tree's count, which is the rule moreFilesThanTheTree
                       // covers.
                       e.treeFileCount = 4;
                       e.treeMetadataFileCount = 1;
                   }},
        BrokenRule{"countSumOverflows", V::spotChecked,
                   [](Ev& e) {
                       // The metadata count is still 1, so the sum would be one past the largest
                       // int64. Signed overflow is undefined in C++, so a plain addition cannot be
                       // relied on to reveal it.
                       e.treePayloadFileCount = std::numeric_limits<std::int64_t>::max();
                       e.treeFileCount = std::numeric_limits<std::int64_t>::max();
                   },
                   true},
        BrokenRule{"byteSumOverflows", V::spotChecked,
                   [](Ev& e) {
                       // With 10 metadata bytes the unsigned sum wraps round to 9, exactly the
                       // total set next. A check that only compared the wrapped sum would accept
                       // this record.
                       e.treePayloadBytes = std::numeric_limits<std::uint64_t>::max();
                       e.treeBytes = 9;
                   },
                   true},
        BrokenRule{"upperCaseVolumeUUID", V::fullyVerified,
                   [](Ev& e) { e.persistentVolume->uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; }},
        BrokenRule{"volumeUUIDWithoutHyphens", V::fullyVerified,
                   [](Ev& e) { e.persistentVolume->uuid = "e621e1f8c36c495a93fc0c247a3e6e5f"; }},
        BrokenRule{"dotDotPath", V::fullyVerified,
                   [](Ev& e) {
                       // Still a relative path, but with a parent step in the middle.
                       e.files[1].path = "layers/../0.bin";
                       rehash(e);
                   }},
        BrokenRule{"absolutePath", V::fullyVerified,
                   [](Ev& e) {
                       e.files[1].path = "/layers/0.bin";
                       rehash(e);
                   }},
        BrokenRule{"samePathTwice", V::fullyVerified,
                   [](Ev& e) {
                       // The two entries keep their own inodes, 12 and 13, so they clash by path
                       // and not as one filesystem object; twoPathsOneObject is the reverse.
                       e.files[2].path = e.files[1].path;
                       rehash(e);
                   }},
        BrokenRule{"twoPathsOneObject", V::fullyVerified,
                   [](Ev& e) { e.files[2].filesystem.inode = e.files[1].filesystem.inode; }},
        BrokenRule{"sizeOnDiskDiffers", V::fullyVerified, [](Ev& e) { e.files[1].filesystem.sizeBytes = 301; }},
        BrokenRule{"fileOnAnotherDeviceWithVolumeUUID", V::fullyVerified,
                   [](Ev& e) { e.files[1].filesystem.device = 8; }},
        BrokenRule{"selectedBytesDiffer", V::fullyVerified, [](Ev& e) { e.selectedBytes = 509; }},
        BrokenRule{"planIdentityDiffers", V::spotChecked,
                   [](Ev& e) { e.files[0].digest = FileDigest::sha256(std::string(64, 'f')); }, true},
        BrokenRule{"spotCheckListsMetadata", V::spotChecked, [](Ev&) {}},
        BrokenRule{"spotCheckListsAnEmptyFile", V::spotChecked,
                   [](Ev& e) {
                       // An empty file adds nothing to selectedBytes, which stays 300, but it does
                       // change the selected identity, hence the rehash.
                       e.files.push_back(verified("layers/2.bin", 0, true, 14));
                       rehash(e);
                   },
                   true},
        BrokenRule{"spotCheckBeyondThePayloadBytes", V::spotChecked, [](Ev& e) { e.treePayloadBytes = 299; }, true},
        BrokenRule{"fullWithSelectionNotTheTree", V::fullyVerified,
                   [](Ev& e) { e.treeIdentity = std::string(64, '9'); }},
        BrokenRule{"fullWithAPartialSelection", V::fullyVerified, [](Ev&) {}, true},
        BrokenRule{"fullWithMetadataBytesOff", V::fullyVerified,
                   [](Ev& e) {
                       // 11 + 499 is still 510, so the tree's total holds; only a comparison with
                       // the listed files, 10 and 500 bytes, shows the shift.
                       e.treeMetadataBytes = 11;
                       e.treePayloadBytes = 499;
                   }}),
    [](const ::testing::TestParamInfo<BrokenRule>& info) { return info.param.name; });

// An empty plan has an identity too. The literal also catches a changed tag, which the next test
// would miss because it builds its message from the same constant.
TEST(PlanIdentities, EmptyListKnownAnswer) {
    EXPECT_EQ(planIdentity({}), "74df19279272ad16f276aa83e1e8cd02bc5dd3e8e1385e0dc788895e8c568325");
}

TEST(PlanIdentities, OneEntryHashesTheFramedFields) {
    const std::string hex(64, 'e');
    // Each field of the entry is written as its length, a colon, the value and a newline: a.bin
    // has 5 characters, the size 12 has 2, the payload flag 1 has 1. The length prefix keeps
    // neighbouring fields from running together, so "ab", "c" and "a", "bc" hash differently.
    const std::string message = std::string(digestPlanTag) + "0:\n" + "5:a.bin\n2:12\n6:sha256\n64:" + hex + "\n1:1\n";
    EXPECT_EQ(planIdentity({{"a.bin", 12, FileDigest::sha256(hex), true}}), sha256Hex(std::string_view(message)));
}

TEST(PlanIdentities, OrderAndDigestCaseDoNotMatterThePayloadFlagDoes) {
    // Deliberately not in path order, so that a result depending on the order given would differ
    // for the reversed list.
    const std::vector<RepoFile> files{{"b/x.bin", 5, FileDigest::sha256(std::string(64, 'a')), true},
                                      {"a.json", 3, FileDigest::gitBlobSHA1(std::string(40, 'b')), false}};
    const std::vector<RepoFile> reversed{files[1], files[0]};
    EXPECT_EQ(planIdentity(files), planIdentity(reversed));
    auto upper = files;
    // The same hex value with its last letter in upper case.
    upper[0].digest = FileDigest::sha256(std::string(63, 'a') + "A");
    EXPECT_EQ(planIdentity(files), planIdentity(upper));
    auto flipped = files;
    flipped[1].isPayload = true;
    EXPECT_NE(planIdentity(files), planIdentity(flipped));
    auto otherAlgorithm = files;
    // Keeps the same 40 characters, so the algorithm is the only thing that differs.
    otherAlgorithm[1].digest = FileDigest::sha256(std::string(40, 'b'));
    EXPECT_NE(planIdentity(files), planIdentity(otherAlgorithm));
}

// With a recorded volume UUID, a file whose device number went from 7 to 8 still matches; without
// one the device number has to be equal.
TEST(IdentityMatches, TheVolumeUUIDStandsForTheDeviceNumber) {
    const ArtifactFilesystemIdentity recorded{7, 12, 300, 100, 1, 200, 2};
    auto live = recorded;
    live.device = 8;
    const ArtifactPersistentVolumeIdentity volume{"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"};
    EXPECT_TRUE(matchesEvidence(live, recorded, volume));
    EXPECT_FALSE(matchesEvidence(live, recorded, std::nullopt));
    EXPECT_TRUE(matchesEvidence(recorded, recorded, std::nullopt));
    // Pointers to members let one body cover both fields; the list compiles only because the two
    // have the same type. A difference of 1 is enough to refuse, even with the volume known.
    for (auto field :
         {&ArtifactFilesystemIdentity::modificationNanoseconds, &ArtifactFilesystemIdentity::statusChangeSeconds}) {
        auto touched = recorded;
        touched.*field += 1;
        EXPECT_FALSE(matchesEvidence(touched, recorded, volume));
    }
    auto grown = recorded;
    grown.sizeBytes += 1;
    EXPECT_FALSE(matchesEvidence(grown, recorded, volume));
}

// One error case with the exact message it must produce; the name ends up in the test name.
struct ErrorText {
    std::string name;
    ArtifactFilesystemEvidenceError::Case errorCase;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const ErrorText& e) { return out << e.name; }

class FilesystemEvidenceErrorTexts : public ::testing::TestWithParam<ErrorText> {};

// Also checks path(), so each row has to carry a/b.bin as its main path. For aliased that is the
// first of the two paths.
TEST_P(FilesystemEvidenceErrorTexts, AreWholeSentencesNamingThePath) {
    const ArtifactFilesystemEvidenceError error(GetParam().errorCase);
    EXPECT_EQ(std::string(error.what()), GetParam().text);
    EXPECT_EQ(error.path(), "a/b.bin");
}

using FE = ArtifactFilesystemEvidenceError;

// The system's error texts differ between platforms, so the expected strings call strerror instead
// of spelling them out. The wrongKind row also covers the phrase regularFileNoLargerThanKind
// builds from 4096.
INSTANTIATE_TEST_SUITE_P(
    AllCases, FilesystemEvidenceErrorTexts,
    ::testing::Values(ErrorText{"invalidPath", FE::InvalidPath{"a/b.bin"},
                                "'a/b.bin' is not a canonical repository-relative path"},
                      ErrorText{"cannotOpen", FE::CannotOpen{"a/b.bin", ENOENT},
                                "cannot open 'a/b.bin': " + std::string(std::strerror(ENOENT))},
                      ErrorText{"cannotStat", FE::CannotStat{"a/b.bin", EACCES},
                                "cannot stat 'a/b.bin': " + std::string(std::strerror(EACCES))},
                      ErrorText{"wrongKind", FE::WrongKind{"a/b.bin", regularFileNoLargerThanKind(4096)},
                                "'a/b.bin' is not a regular file no larger than 4096 bytes"},
                      ErrorText{"negativeSize", FE::NegativeSize{"a/b.bin"}, "'a/b.bin' reports a negative size"},
                      ErrorText{"multipleLinks", FE::MultipleLinks{"a/b.bin", 2},
                                "'a/b.bin' has 2 hard links; durable identity requires exactly one"},
                      ErrorText{"aliased", FE::Aliased{"a/b.bin", "a/c.bin"},
                                "'a/b.bin' aliases the same filesystem object as 'a/c.bin'"},
                      ErrorText{"persistentIDsUnavailable", FE::PersistentIDsUnavailable{"a/b.bin"},
                                "the volume containing 'a/b.bin' does not report persistent file identifiers"},
                      ErrorText{"changed", FE::Changed{"a/b.bin"},
                                "'a/b.bin' changed while its verification evidence was being checked"}),
    [](const ::testing::TestParamInfo<ErrorText>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
