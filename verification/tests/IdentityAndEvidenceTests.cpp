/*
 * Checks what an artifact identity is worth once it has been written down: that it and the
 * verification evidence around it survive JSON unchanged, and that it can be tied to a retained
 * publication. The helpers build on each other. One makes an identity from a list of repositories,
 * another fills it with the source of one retained publication, and the evidence and matching
 * tests reuse that result. Evidence is tested in two layouts, the current one and an earlier one
 * with fewer keys. Matching is tested first on a bare identity, then against a repository name,
 * then against a whole catalog snapshot.
 */
#include <gtest/gtest.h>

#include <array>

#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/hex/LowercaseHex.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"

namespace corvane {
namespace {

// The shape follows the number of repositories: two give multiSourceUnits, while one or none gives
// singleSourceUnits. It must be worked out before the list is moved into the identity, because the
// size of a moved-from vector can't be relied on.
ArtifactIndexIdentity identityNaming(std::vector<ArtifactSourceRepo> repositories) {
    ArtifactIndexIdentity identity;
    identity.shape =
        repositories.size() > 1 ? ArtifactIndexShape::multiSourceUnits : ArtifactIndexShape::singleSourceUnits;
    identity.repositories = std::move(repositories);
    return identity;
}

const RetainedPublication& original() { return RetainedPublications::deepseekV41FlashOriginal(); }

// The repository is spelled out here but the revision comes from the publication, so the matching
// tests also pin the publication's source name to this literal, apart from letter case. The role
// stays absent, as for an index with one source.
ArtifactIndexIdentity originalSource() {
    return identityNaming({{"deepseek-ai/DeepSeek-V4.1-Flash", original().sourceRevision(), std::nullopt}});
}

TEST(LowercaseHexes, OneLowerCasePairPerByte) {
    std::array<std::uint8_t, 32> digest{};
    // Only the outer bytes are set, which fixes both digit order and byte order: 0xAB comes first
    // as "ab", the 30 zero bytes between give 60 zeros, and 0x7f comes last. A zero byte must
    // still give two digits.
    digest[0] = 0xAB;
    digest[31] = 0x7f;
    EXPECT_EQ(lowercaseHex(digest), "ab" + std::string(60, '0') + "7f");
}

TEST(IndexIdentities, JSONLeavesAbsentFieldsOutAndReadsBackEqual) {
    ArtifactIndexIdentity identity = ArtifactIndexIdentity::unreadable();
    // The exact text can be compared because nlohmann::json keeps object keys sorted. The three
    // keys shown are written even when empty, while absent optional fields are left out instead of
    // written as null.
    EXPECT_EQ(nlohmann::json(identity).dump(), R"({"repositories":[],"shape":"unrecognized","topLevelKeys":[]})");
    EXPECT_EQ(ArtifactIndexIdentity::decode(StrictReader(nlohmann::json(identity))), identity);
    identity = originalSource();
    identity.format = "corvane-v41";
    identity.declaredFileCount = 557;
    // This is above 4,294,967,295, so a 32-bit step anywhere on the way to JSON and back would
    // break the final comparison.
    identity.declaredBytes = 517'260'264'264ULL;
    // The digest goes in as capital A's and is expected back in lower case, so two spellings of
    // one digest compare equal after construction.
    identity.tokenizer = ArtifactTokenizerIdentity::make("tokenizer.json", 10, std::string(64, 'A'), "a/b",
                                                         std::string(40, 'c'), "LICENSE");
    identity.configuration =
        ArtifactConfigurationIdentity::make("config.json", 5, std::string(64, 'd'), "a/b", std::string(40, 'c'));
    identity.topLevelKeys = {"format", "source_repo"};
    identity.codedFormatVersion = 2;
    EXPECT_EQ(identity.tokenizer->sha256, std::string(64, 'a'));
    EXPECT_TRUE(identity.isCodedContainer());
    EXPECT_EQ(ArtifactIndexIdentity::decode(StrictReader(nlohmann::json(identity))), identity);
}

TEST(IndexIdentities, UnknownShapeOrMissingRequiredKeyFails) {
    // Each text breaks one rule. The first has all three required keys but an unknown shape, and
    // the second has a known shape but no "repositories".
    EXPECT_THROW(
        ArtifactIndexIdentity::decode(StrictReader::parse(R"({"shape":"flat","repositories":[],"topLevelKeys":[]})")),
        StrictReadError);
    EXPECT_THROW(ArtifactIndexIdentity::decode(StrictReader::parse(R"({"shape":"unrecognized","topLevelKeys":[]})")),
                 StrictReadError);
}

// The totals agree with the two files listed: 20 payload bytes plus 10 metadata bytes make 30, and
// one file of each kind makes 2. The third number in each file's identity repeats its size. Keep
// these in step when changing a file.
ArtifactVerificationEvidence evidence() {
    ArtifactVerificationEvidence e;
    e.model = ModelID::deepseekV41Flash;
    e.repository = {"selvarek/DeepSeek-V4.1-Flash-corvane", std::string(40, 'f')};
    e.treeIdentity = std::string(64, '1');
    e.completenessAuthorityIdentity = std::string(64, '2');
    e.selectedPlanIdentity = std::string(64, '1');
    e.treeFileCount = 2;
    e.treePayloadFileCount = 1;
    e.treeMetadataFileCount = 1;
    e.treeBytes = 30;
    e.treePayloadBytes = 20;
    e.treeMetadataBytes = 10;
    e.selectedBytes = 30;
    e.index = originalSource();
    e.root = {1, 2, 0, 3, 4, 5, 6};
    e.files = {{"a/b.bin", 20, FileDigest::sha256(std::string(64, 'e')), true, {1, 7, 20, 3, 4, 5, 6}},
               {"index.json", 10, FileDigest::gitBlobSHA1(std::string(40, 'e')), false, {1, 8, 10, 3, 4, 5, 6}}};
    return e;
}

TEST(VerificationEvidence, CurrentLayoutRoundTripsWithSeventeenKeys) {
    auto e = evidence();
    nlohmann::json json = e;
    EXPECT_EQ(json.size(), 16u);
    EXPECT_EQ(ArtifactVerificationEvidence::decode(StrictReader(json)), e);
    // The volume is the one optional key at this level. Without it the object has 16 keys, and
    // setting it adds the seventeenth.
    e.persistentVolume = ArtifactPersistentVolumeIdentity{"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"};
    json = e;
    EXPECT_EQ(json.size(), 17u);
    EXPECT_EQ(ArtifactVerificationEvidence::decode(StrictReader(json)), e);
}

TEST(VerificationEvidence, FirstLayoutReadsPayloadsAndSelectedBytes) {
    nlohmann::json json = evidence();
    // Turns current evidence into the first layout by removing the keys that layout lacks. With
    // "schemaVersion" gone, decoding has to report version 1 by itself.
    for (const char* key :
         {"schemaVersion", "files", "treeFileCount", "treePayloadFileCount", "treeMetadataFileCount", "treeBytes",
          "treePayloadBytes", "treeMetadataBytes", "selectedBytes", "completenessAuthorityIdentity"}) {
        json.erase(key);
    }
    nlohmann::json file = nlohmann::json(evidence().files[0]);
    // The first layout lists payloads only, so its entries carry no flag and decoding must set
    // isPayload to true.
    file.erase("isPayload");
    json["payloads"] = nlohmann::json::array({file});
    json["selectedPayloadBytes"] = 20;
    const auto e = ArtifactVerificationEvidence::decode(StrictReader(json));
    EXPECT_EQ(e.schemaVersion, 1);
    ASSERT_EQ(e.files.size(), 1u);
    EXPECT_TRUE(e.files[0].isPayload);
    // These totals are not in the JSON and have to come from the list: one payload of 20 bytes
    // gives counts of 1, 1 and 0 and sizes of 20. The selected size is read from
    // "selectedPayloadBytes".
    EXPECT_EQ(e.treeFileCount, 1);
    EXPECT_EQ(e.treePayloadFileCount, 1);
    EXPECT_EQ(e.treeMetadataFileCount, 0);
    EXPECT_EQ(e.treeBytes, 20u);
    EXPECT_EQ(e.treePayloadBytes, 20u);
    EXPECT_EQ(e.selectedBytes, 20u);
    EXPECT_EQ(e.completenessAuthorityIdentity, "");
    EXPECT_FALSE(nlohmann::json(e).contains("payloads"));
}

// The version key is still present here, so a lost total is an error and is not worked out from
// the files as it is for the first layout.
TEST(VerificationEvidence, CurrentLayoutRequiresItsTotals) {
    nlohmann::json json = evidence();
    json.erase("treeBytes");
    EXPECT_THROW(ArtifactVerificationEvidence::decode(StrictReader(json)), StrictReadError);
}

TEST(RetainedMatching, OneSourceAtTheExactRevisionIgnoringRepositoryCase) {
    EXPECT_TRUE(RetainedPublicationMatching::matches(original(), originalSource()));
    EXPECT_TRUE(RetainedPublicationMatching::matches(
        original(), identityNaming({{"DEEPSEEK-AI/deepseek-v4.1-flash", original().sourceRevision(), std::nullopt}})));
    // The right name is not enough: an absent revision fails just as a different one does. In the
    // last case the first source is exact, yet a second source rules the match out.
    EXPECT_FALSE(RetainedPublicationMatching::matches(
        original(), identityNaming({{"deepseek-ai/DeepSeek-V4.1-Flash", std::nullopt, std::nullopt}})));
    EXPECT_FALSE(RetainedPublicationMatching::matches(
        original(), identityNaming({{"deepseek-ai/DeepSeek-V4.1-Flash", std::string(40, 'a'), std::nullopt}})));
    EXPECT_FALSE(RetainedPublicationMatching::matches(
        original(), identityNaming({{"deepseek-ai/DeepSeek-V4.1-Flash", original().sourceRevision(), "base"},
                                    {"other/repo", std::string(40, 'a'), "draft"}})));
}

// A disagreement can start from either side. The index may name a retained source while the
// repository is a different one, or the repository may be a retained one, in any letter case,
// while the index names no source. With an empty list of publications there is nothing to disagree
// with.
TEST(RetainedMatching, DisagreementsBetweenIdentityAndRepository) {
    const auto& all = RetainedPublications::all();
    EXPECT_TRUE(
        RetainedPublicationMatching::disagrees(originalSource(), "selvarek/DeepSeek-V4.1-Flash-1017-corvane", all));
    EXPECT_FALSE(RetainedPublicationMatching::disagrees(originalSource(), "selvarek/DeepSeek-V4.1-Flash-corvane", all));
    EXPECT_TRUE(RetainedPublicationMatching::disagrees(ArtifactIndexIdentity::unreadable(),
                                                       "SELVAREK/DeepSeek-V4.1-Flash-corvane", all));
    EXPECT_FALSE(RetainedPublicationMatching::disagrees(originalSource(), "x/y", {}));
}

// Without a repository the catalog lists no model, yet the retained publications are still there.
// Otherwise the model is the retained publication's own descriptor with only its source replaced,
// so its id stays the same.
ModelCatalogSnapshot snapshotWith(std::optional<std::string> v41Repository) {
    ModelCatalogSnapshot snapshot;
    if (v41Repository) {
        ModelDescriptor d = original().descriptor();
        d.source = ModelSource::huggingFaceRepo({*v41Repository, std::string(40, '7')});
        snapshot.models.push_back(d);
    }
    snapshot.retained = RetainedPublications::all();
    return snapshot;
}

TEST(RetainedMatching, SnapshotAnswersWhichRetainedPublicationACopyIs) {
    const auto& model = ModelID::deepseekV41Flash;
    // An answer needs the catalog to list the model under a repository other than the retained
    // one. With no entry, or with the retained repository itself in other letter case, there is
    // none.
    EXPECT_EQ(RetainedPublicationMatching::retainedPublication(
                  snapshotWith("selvarek/DeepSeek-V4.1-Flash-1017-corvane"), model, originalSource()),
              original());
    EXPECT_FALSE(RetainedPublicationMatching::retainedPublication(snapshotWith(std::nullopt), model, originalSource()));
    EXPECT_FALSE(RetainedPublicationMatching::retainedPublication(snapshotWith("SELVAREK/deepseek-v4.1-flash-CORVANE"),
                                                                  model, originalSource()));
    // Both entries name the exact repository and revision and differ only in role, so it is the
    // count of two that refuses the match.
    const auto twoSources = identityNaming({{"deepseek-ai/DeepSeek-V4.1-Flash", original().sourceRevision(), "a"},
                                            {"deepseek-ai/DeepSeek-V4.1-Flash", original().sourceRevision(), "b"}});
    EXPECT_FALSE(RetainedPublicationMatching::retainedPublication(
        snapshotWith("selvarek/DeepSeek-V4.1-Flash-1017-corvane"), model, twoSources));
    EXPECT_FALSE(RetainedPublicationMatching::retainedPublication(
        snapshotWith("selvarek/DeepSeek-V4.1-Flash-1017-corvane"), ModelID::kimiK3, originalSource()));
}

}  // namespace
}  // namespace corvane
