/*
 * Checks the stored form of a verification record, the folding of root paths, and when a record
 * may move a model descriptor to another hub revision. Records are built, turned to text and
 * decoded again, so writer and reader are held to each other, while hand-written JSON covers input
 * such as a missing version. Case tables drive the outdated-record and path rules.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "verification/paths/CanonicalRootPath.hpp"
#include "verification/publications/PublicationRevisionPins.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane {
namespace {

// Whole seconds, because the stored date has no fraction; a finer value could not survive the
// round-trip comparisons below.
const SystemTime recordCheckedAt{std::chrono::seconds{1'740'816'930}};  // 2025-03-01T08:15:30Z

// Version 3 is what the outdated-record table treats as current; tests pass 2 to get evidence too
// old for a verified state. Fields without a parameter are fixed, so results differ only where a
// test asks.
ArtifactVerificationEvidence evidenceAt(std::string repoID, std::string revision, std::int64_t schemaVersion = 3) {
    ArtifactVerificationEvidence e;
    e.schemaVersion = schemaVersion;
    e.model = ModelID::deepseekV41Flash;
    e.repository = {std::move(repoID), std::move(revision)};
    e.treeIdentity = e.selectedPlanIdentity = std::string(64, '1');
    e.files = {{"a/b.bin", 3, FileDigest::sha256(std::string(64, 'e')), true, {1, 2, 3, 4, 5, 6, 7}}};
    return e;
}

// An absent evidence value leaves its key out instead of writing null, which is why five keys
// remain. Comparing the whole text also fixes key order and spacing, which decoding alone would
// not notice.
TEST(VerificationRecords, JSONWithoutEvidenceHasFiveSortedKeysCompactAndSlashesUnescaped) {
    const auto record = ArtifactVerificationRecord::make("/Volumes/M/a", ArtifactVerification::spotChecked,
                                                         recordCheckedAt, "Spot check passed.", std::nullopt);
    EXPECT_EQ(
        verificationRecordText(record),
        R"({"checkedAt":"2025-03-01T08:15:30Z","detail":"Spot check passed.","rootPath":"/Volumes/M/a","schemaVersion":2,"state":"spotChecked"})");
    EXPECT_EQ(ArtifactVerificationRecord::decode(verificationRecordText(record)), record);
}

TEST(VerificationRecords, EvidenceRoundTripsAndNullEvidenceIsNone) {
    const auto record = ArtifactVerificationRecord::make("/a", ArtifactVerification::fullyVerified, recordCheckedAt,
                                                         "ok.", evidenceAt("a/b", std::string(40, 'c')));
    EXPECT_EQ(ArtifactVerificationRecord::decode(verificationRecordText(record)), record);
    EXPECT_FALSE(
        ArtifactVerificationRecord::decode(
            R"({"schemaVersion":2,"rootPath":"/a","state":"unverified","checkedAt":"2025-03-01T08:15:30Z","detail":"d","evidence":null})")
            .evidence);
}

// The state is unverified, which the table below shows as not outdated in a newly made record, so
// here the version alone makes the record outdated.
TEST(VerificationRecords, MissingVersionReadsAsOneAndIsOutdated) {
    const auto record = ArtifactVerificationRecord::decode(
        R"({"rootPath":"/a","state":"unverified","checkedAt":"2025-03-01T08:15:30Z","detail":"d"})");
    EXPECT_EQ(record.schemaVersion, 1);
    EXPECT_TRUE(record.predatesEvidenceAuthority());
}

struct OutdatedCase {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and hold
    // only letters, digits or underscores.
    std::string name;
    ArtifactVerification state;
    std::optional<ArtifactVerificationEvidence> evidence;
    bool outdated;
};
std::ostream& operator<<(std::ostream& out, const OutdatedCase& c) { return out << c.name; }

class OutdatedRecords : public ::testing::TestWithParam<OutdatedCase> {};

TEST_P(OutdatedRecords, FollowTheEvidenceAuthorityRule) {
    const auto record =
        ArtifactVerificationRecord::make("/a", GetParam().state, recordCheckedAt, "d", GetParam().evidence);
    EXPECT_EQ(record.predatesEvidenceAuthority(), GetParam().outdated);
}

// An unverified record claims nothing that evidence must back, so it is current with none or with
// version 2. A record that claims a check needs current evidence: fully verified is outdated with
// version 2 but not with 3, and spot checked is outdated with none.
INSTANTIATE_TEST_SUITE_P(
    Records, OutdatedRecords,
    ::testing::Values(OutdatedCase{"UnverifiedWithoutEvidence", ArtifactVerification::unverified, std::nullopt, false},
                      OutdatedCase{"UnverifiedWithOldEvidence", ArtifactVerification::unverified,
                                   evidenceAt("a/b", std::string(40, 'c'), 2), false},
                      OutdatedCase{"FullyVerifiedWithVersionTwoEvidence", ArtifactVerification::fullyVerified,
                                   evidenceAt("a/b", std::string(40, 'c'), 2), true},
                      OutdatedCase{"SpotCheckedWithoutEvidence", ArtifactVerification::spotChecked, std::nullopt, true},
                      OutdatedCase{"FullyVerifiedWithCurrentEvidence", ArtifactVerification::fullyVerified,
                                   evidenceAt("a/b", std::string(40, 'c')), false}),
    [](const ::testing::TestParamInfo<OutdatedCase>& info) { return info.param.name; });

// Each text has a single unreadable value: an unknown spelling of the state, then a fraction in
// the seconds. Both must throw rather than fall back to a default or a rounded time.
TEST(VerificationRecords, UnknownStateOrFractionalDateFails) {
    EXPECT_THROW(
        ArtifactVerificationRecord::decode(
            R"({"schemaVersion":2,"rootPath":"/a","state":"verified","checkedAt":"2025-03-01T08:15:30Z","detail":"d"})"),
        StrictReadError);
    EXPECT_THROW(
        ArtifactVerificationRecord::decode(
            R"({"schemaVersion":2,"rootPath":"/a","state":"unverified","checkedAt":"2025-03-01T08:15:30.1Z","detail":"d"})"),
        StrictReadError);
}

struct RootPathCase {
    std::string name;
    std::string path;
    std::string canonical;
};
std::ostream& operator<<(std::ostream& out, const RootPathCase& c) { return out << c.name << " " << c.path; }

class CanonicalRootPaths : public ::testing::TestWithParam<RootPathCase> {};

TEST_P(CanonicalRootPaths, FoldPrivateVarAndDotPieces) {
    EXPECT_EQ(canonicalRootPath(GetParam().path), GetParam().canonical);
}

// The private prefix goes only when var is a whole path component: /private/var/folders/x/A loses
// it, /private/varnish does not. In /Volumes/M/./A/../B the single dot drops out and the double
// dot removes A, leaving /Volumes/M/B.
INSTANTIATE_TEST_SUITE_P(Paths, CanonicalRootPaths,
                         ::testing::Values(RootPathCase{"PrivateVar", "/private/var", "/var"},
                                           RootPathCase{"BelowPrivateVar", "/private/var/folders/x/A",
                                                        "/var/folders/x/A"},
                                           RootPathCase{"DotPieces", "/Volumes/M/./A/../B", "/Volumes/M/B"},
                                           RootPathCase{"PrivateTmpKept", "/private/tmp/A", "/private/tmp/A"},
                                           RootPathCase{"PrivateVariantKept", "/private/varnish", "/private/varnish"},
                                           RootPathCase{"TrailingSlash", "/data/models/", "/data/models"}),
                         [](const ::testing::TestParamInfo<RootPathCase>& info) { return info.param.name; });

ModelDescriptor descriptorAt(std::string repo, std::string revision) {
    ModelDescriptor d;
    d.id = ModelID::deepseekV41Flash;
    d.source = ModelSource::huggingFaceRepo({std::move(repo), std::move(revision)});
    // Not zero, so the pinning test can tell that this field was carried over rather than reset.
    d.payloadBytes = 77;
    return d;
}

// The repository names match when case is ignored, and the result takes the name as the evidence
// spells it, with the revision of forty b's in place of forty a's.
TEST(VerifiedRevisionPinning, TakesTheEvidenceSpellingAndRevision) {
    const auto d = descriptorAt("selvarek/Model", std::string(40, 'a'));
    const auto record = ArtifactVerificationRecord::make("/a", ArtifactVerification::fullyVerified, recordCheckedAt,
                                                         "ok", evidenceAt("SELVAREK/model", std::string(40, 'b')));
    const auto pinned = pinnedToVerifiedRevision(d, record);
    EXPECT_EQ(pinned.source, ModelSource::huggingFaceRepo({"SELVAREK/model", std::string(40, 'b')}));
    EXPECT_EQ(pinned.payloadBytes, 77u);
}

// A record moves the descriptor only if it has evidence, names the same hub repository and carries
// a usable revision. The comparisons below each take one of these away or, for the equal revision,
// leave nothing to change.
TEST(VerifiedRevisionPinning, LeavesTheDescriptorUnchangedOtherwise) {
    const auto d = descriptorAt("selvarek/Model", std::string(40, 'a'));
    const auto recordWith = [](ArtifactVerificationEvidence e) {
        return ArtifactVerificationRecord::make("/a", ArtifactVerification::fullyVerified, recordCheckedAt, "ok",
                                                std::move(e));
    };
    EXPECT_EQ(pinnedToVerifiedRevision(d, std::nullopt), d);
    EXPECT_EQ(pinnedToVerifiedRevision(d, ArtifactVerificationRecord::make("/a", ArtifactVerification::unverified,
                                                                           recordCheckedAt, "", std::nullopt)),
              d);
    EXPECT_EQ(pinnedToVerifiedRevision(d, recordWith(evidenceAt("selvarek/Model", std::string(40, 'a')))), d);
    // Forty upper-case B's are not taken as a revision, although forty lower-case b's are in the
    // test above.
    EXPECT_EQ(pinnedToVerifiedRevision(d, recordWith(evidenceAt("selvarek/Model", std::string(40, 'B')))), d);
    EXPECT_EQ(pinnedToVerifiedRevision(d, recordWith(evidenceAt("selvarek/Other", std::string(40, 'b')))), d);
    ModelDescriptor built = d;
    built.source = ModelSource::locallyBuilt("tool");
    EXPECT_EQ(pinnedToVerifiedRevision(built, recordWith(evidenceAt("selvarek/Model", std::string(40, 'b')))), built);
}

}  // namespace
}  // namespace corvane
