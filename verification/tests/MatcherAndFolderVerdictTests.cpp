/*
 * Checks two decisions that rest on an artifact's identity: which catalog model it belongs to, and
 * whether a folder that already exists may receive a download. The matching cases pair a small
 * catalog with an identity and compare the id that comes back. The folder tests write a real
 * index.json into a temporary folder and ask the folder policy, which is handed the identity's
 * verdict rule, for its state. Both accept repository names in any letter case and know upstream
 * repositories as well as published ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <set>

#include <sys/stat.h>

#include "catalog/publications/RetainedPublications.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "verification/destinations/ArtifactFolderIndexVerdict.hpp"
#include "verification/identity/ArtifactIdentityMatcher.hpp"

namespace corvane {
namespace {

// Every model gets the same revision, and identities made by the helper below carry none, so the
// cases turn on repository names and layouts. The default layout is the uncoded one.
ModelDescriptor model(std::string id, std::string repo,
                      ArtifactLayout layout = ArtifactLayout::k3FlagshipLayerStreams) {
    ModelDescriptor d;
    d.id = ModelID{std::move(id)};
    d.layout = layout;
    d.source = ModelSource::huggingFaceRepo({std::move(repo), std::string(40, '1')});
    return d;
}

ModelCatalogSnapshot catalogOf(std::vector<ModelDescriptor> models) {
    ModelCatalogSnapshot snapshot;
    snapshot.models = std::move(models);
    return snapshot;
}

// The shape depends only on whether a repository was added, so it is set after the loop; two
// repositories still give singleSourceTotals. A coded identity differs by its format version
// alone.
ArtifactIndexIdentity naming(std::vector<std::string> repos, bool coded = false) {
    ArtifactIndexIdentity identity;
    for (auto& repo : repos) identity.repositories.push_back({std::move(repo), std::nullopt, std::nullopt});
    identity.shape =
        identity.repositories.empty() ? ArtifactIndexShape::unrecognized : ArtifactIndexShape::singleSourceTotals;
    if (coded) identity.codedFormatVersion = 2;
    return identity;
}

struct MatchCase {
    std::string name;
    std::vector<ModelDescriptor> catalog;
    ArtifactIndexIdentity identity;
    std::optional<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << c.name; }

class IdentityMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(IdentityMatches, GiveTheCatalogModel) {
    const ArtifactIdentityMatcher matcher(catalogOf(GetParam().catalog));
    const auto answer = matcher.match(GetParam().identity);
    // Reduces the answer to its raw id so that "no model" and a wrong model both show up readably
    // against the expected text.
    EXPECT_EQ(answer ? std::optional(answer->rawValue) : std::nullopt, GetParam().expected);
}

const auto coded = ArtifactLayout::k3FlagshipLayerStreamsCoded;

// Published repositories are tried before upstream ones, even when the identity names the upstream
// first. Most upstream names answer without a catalog entry, but a gated one needs its model
// listed. A coded identity accepts only a model with the coded layout: an upstream hit moves to
// the coded sibling, and a sibling with the right id but the plain layout gives nothing. The
// reverse is allowed, so an uncoded identity may match a coded model. When two models share a
// repository, the later one wins.
INSTANTIATE_TEST_SUITE_P(
    Passes, IdentityMatches,
    ::testing::Values(
        MatchCase{"noRepositoriesEvenCoded",
                  {model("kimi-k3-coded", "moonshotai/Kimi-K3", coded)},
                  naming({}, true),
                  std::nullopt},
        MatchCase{"publishedIgnoringCase", {model("m", "selvarek/Model")}, naming({"SELVAREK/model"}), "m"},
        MatchCase{"upstreamWithoutCatalog", {}, naming({"deepseek-ai/DeepSeek-V4.1-Flash-1017"}), "deepseek-v41-flash"},
        MatchCase{"gatedUpstreamListed",
                  {model("qwen4-35b-a3b", "selvarek/Qwen4")},
                  naming({"mlx-community/Qwen4-35B-A3B-oQ4e-MTP"}),
                  "qwen4-35b-a3b"},
        MatchCase{"gatedUpstreamUnlisted", {}, naming({"mlx-community/qwen4-35b-a3b-oq4e-mtp"}), std::nullopt},
        MatchCase{"publishedBeatsAnEarlierUpstream",
                  {model("m", "selvarek/Model")},
                  naming({"moonshotai/Kimi-K3", "selvarek/Model"}),
                  "m"},
        MatchCase{"codedMovesToTheCodedSibling",
                  {model("kimi-k3-coded", "selvarek/K3-coded", coded)},
                  naming({"moonshotai/Kimi-K3"}, true),
                  "kimi-k3-coded"},
        MatchCase{"codedWithoutCodedSibling",
                  {model("kimi-k3-coded", "selvarek/K3-coded")},
                  naming({"moonshotai/Kimi-K3"}, true),
                  std::nullopt},
        MatchCase{"codedPublishedByCodedModel",
                  {model("k", "selvarek/K3-coded", coded)},
                  naming({"selvarek/K3-coded"}, true),
                  "k"},
        MatchCase{
            "codedNeverMatchesUncoded", {model("m", "selvarek/Model")}, naming({"selvarek/Model"}, true), std::nullopt},
        MatchCase{
            "uncodedIndexOfCodedModel", {model("k", "selvarek/K3-coded", coded)}, naming({"selvarek/K3-coded"}), "k"},
        MatchCase{"laterModelWinsTheSameRepository",
                  {model("first", "selvarek/Model"), model("second", "Selvarek/Model")},
                  naming({"selvarek/model"}),
                  "second"},
        MatchCase{"unknownRepository", {model("m", "selvarek/Model")}, naming({"x/y"}), std::nullopt}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

TEST(IdentityMatcherTables, HaveTheirRowsInLowerCase) {
    EXPECT_EQ(ArtifactIdentityMatcher::upstreamRepositories().size(), 9u);
    for (const auto& [repo, id] : ArtifactIdentityMatcher::upstreamRepositories()) {
        // Lowercasing must change nothing, so a new row with a capital letter fails here. Names in
        // an identity may use any case, as the matching cases show.
        EXPECT_EQ(asciiLowercased(repo), repo);
    }
    std::set<std::string> minimaxAccounts;
    for (const auto& [repo, id] : ArtifactIdentityMatcher::upstreamRepositories()) {
        // Takes the account, the part before the slash. The set counts each account once, so
        // further rows from a known account leave the total at five.
        if (id == ModelID::minimaxH3) minimaxAccounts.insert(repo.substr(0, repo.find('/')));
    }
    EXPECT_EQ(minimaxAccounts.size(), 5u);
}

// The download folder policy with the artifact identity's rule.
class FolderIndexVerdicts : public ::testing::Test {
protected:
    // Has to be declared before `folder`, whose initial value reads its path; members are
    // initialized in the order of declaration.
    TemporaryFolder root;
    std::string folder = root.path() + "/name";

    // Only the parent exists at this point, so the folder under test is made here. If that fails,
    // the assertion keeps the test body from running.
    void SetUp() override { ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0); }
    // The stray file is not among the files the policy is told to expect, so entry names alone
    // make the folder occupied, and a reusable verdict has to come from the index. Both streams
    // are temporaries that close at the end of their statement, so the text is on disk before the
    // policy looks. A second call replaces the index.
    void writeIndex(const std::string& text) {
        std::ofstream(folder + "/index.json", std::ios::binary) << text;
        std::ofstream(folder + "/stray.bin") << "x";
    }
    ArtifactFolderState stateFor(std::string_view repository, std::optional<ModelID> model = std::nullopt) {
        return ArtifactFolderPolicy::state(folder, repository, model, std::vector<std::string>{"a/b.bin"},
                                           artifactFolderIndexVerdictRule());
    }
};

using S = ArtifactFolderState;

TEST_F(FolderIndexVerdicts, TheRepositoryBeingDownloadedIgnoringCaseIsReusable) {
    writeIndex(R"({"source_repo":"Owner/NAME"})");
    EXPECT_EQ(stateFor("owner/name"), S{S::Reusable{}});
}

TEST_F(FolderIndexVerdicts, OtherRepositoriesOccupyTheFolderNamedAsWritten) {
    writeIndex(R"({"sources":{"b":{"repo":"Two/Repo"},"a":{"repo":"one/repo"}}})");
    // The names come in the key order of "sources", "a" before "b", and keep their own letter
    // case, although comparison ignores it.
    EXPECT_EQ(stateFor("owner/name"),
              S{S::Occupied{folder + " already exists and holds another artifact (its index.json names one/repo, "
                                     "Two/Repo)"}});
}

// With no source to compare, the verdict is left to the entry names, and the stray file then makes
// the folder occupied. Valid JSON without a source and text that isn't JSON end the same way.
TEST_F(FolderIndexVerdicts, AnIndexWithoutSourcesIsJudgedByEntryNames) {
    writeIndex(R"({"format":"x"})");
    EXPECT_EQ(stateFor("owner/name"), S{S::Occupied{ArtifactFolderPolicy::holdsSomethingElseText(folder)}});
    writeIndex("not json");
    EXPECT_EQ(stateFor("owner/name"), S{S::Occupied{ArtifactFolderPolicy::holdsSomethingElseText(folder)}});
}

TEST_F(FolderIndexVerdicts, AKnownUpstreamRepositoryOfTheModelIsTheSameArtifact) {
    writeIndex(R"({"source_repo":"moonshotai/Kimi-K3"})");
    // The index names neither the requested repository nor a published one, so the model forms the
    // link. With another model, or with none given, the same folder is refused.
    EXPECT_EQ(stateFor("selvarek/Kimi-K3-corvane", ModelID::kimiK3), S{S::Reusable{}});
    EXPECT_FALSE(stateFor("selvarek/Kimi-K3-corvane", ModelID::deepseekV4Flash).allowsDownload());
    EXPECT_FALSE(stateFor("selvarek/Kimi-K3-corvane").allowsDownload());
}

TEST_F(FolderIndexVerdicts, RetainedPublicationsDecideUpstreamRevisions) {
    const RetainedPublication& original = RetainedPublications::deepseekV41FlashOriginal();
    writeIndex(R"({"source_repo":")" + original.sourceRepository() + R"(","source_revision":")" +
               original.sourceRevision() + "\"}");
    // The folder is the retained publication's artifact, not another repository's.
    EXPECT_EQ(stateFor(original.publishedRepository(), ModelID::deepseekV41Flash), S{S::Reusable{}});
    // Same model and same upstream source, but the revision ties the folder to the other
    // publication, so this one may not download into it.
    EXPECT_FALSE(stateFor("selvarek/DeepSeek-V4.1-Flash-1017-corvane", ModelID::deepseekV41Flash).allowsDownload());
    // At another revision the upstream repository counts for any publication of the model.
    writeIndex(R"({"source_repo":")" + original.sourceRepository() + R"(","source_revision":")" + std::string(40, 'e') +
               "\"}");
    EXPECT_EQ(stateFor("selvarek/DeepSeek-V4.1-Flash-1017-corvane", ModelID::deepseekV41Flash), S{S::Reusable{}});
}

}  // namespace
}  // namespace corvane
