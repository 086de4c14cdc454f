#include <gtest/gtest.h>

#include <ostream>

#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/snapshot/CatalogError.hpp"
#include "hub/listed-trees/ListedTreeDescriptors.hpp"
#include "hub/plans/RepoFile.hpp"

namespace corvane {
namespace {

const std::string listedTreePin = "0123456789abcdef0123456789abcdef01234567";

RepoFile listedTreeFile(std::string path, std::uint64_t size, bool payload) {
    return RepoFile{std::move(path), size, FileDigest::sha256(std::string(64, 'a')), payload};
}

ModelDescriptor base(std::string id, std::string repo) {
    ModelDescriptor d;
    d.id = ModelID{std::move(id)};
    d.displayName = "Base";
    d.architecture = ModelArchitecture::kimiK3MoE;
    d.layout = ArtifactLayout::k3FlagshipLayerStreams;
    d.source = ModelSource::huggingFaceRepo({std::move(repo), listedTreePin});
    d.payloadBytes = 300;
    d.payloadFileCount = 2;
    d.metadataBytes = 5;
    d.metadataFileCount = 1;
    d.largestFileBytes = 200;
    d.minimumBudgetBytes = 8'000'000'000ULL;
    d.runner = RunnerAvailability::decodeRunner;
    d.licenseName = "Modified MIT";
    d.licenseAcknowledgementRequired = true;
    d.notes = {"n"};
    return d;
}

ModelCatalogSnapshot bundledWith(std::vector<ModelDescriptor> models) {
    ModelCatalogSnapshot s;
    s.models = std::move(models);
    return s;
}

TEST(RepoFiles, PayloadRuleAndFileName) {
    EXPECT_TRUE(RepoFile::isPayloadPath("layers/0.bin"));
    EXPECT_FALSE(RepoFile::isPayloadPath("index.json"));
    EXPECT_FALSE(RepoFile::isPayloadPath("unit/manifest.json"));
    EXPECT_FALSE(RepoFile::isPayloadPath("/x//"));
    EXPECT_TRUE(RepoFile::isPayloadPath("//a//b//"));
    EXPECT_EQ(listedTreeFile("a/b/c.bin", 1, true).fileName(), "c.bin");
    EXPECT_EQ(listedTreeFile("//", 1, true).fileName(), "//");
    const RepoFile f = listedTreeFile("a/b.bin", 7, true);
    EXPECT_EQ(RepoFile::decode(StrictReader(nlohmann::json(f))), f);
}

TEST(ListedTrees, SamePayloadRepinsWithTheListedMetadata) {
    const auto d = base("m", "owner/Name");
    const auto pinned =
        pinnedToListedTree(d,
                           {listedTreeFile("u/a.bin", 100, true), listedTreeFile("u/b.bin", 200, true),
                            listedTreeFile("README.md", 7, false), listedTreeFile("x.json", 900, false)},
                           "OWNER/name", std::string(40, 'b'));
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->source, ModelSource::huggingFaceRepo({"OWNER/name", std::string(40, 'b')}));
    EXPECT_EQ(pinned->metadataBytes, 907u);
    EXPECT_EQ(pinned->metadataFileCount, 2);
    EXPECT_EQ(pinned->largestFileBytes, 900u);
    EXPECT_EQ(pinned->payloadBytes, 300u);
}

TEST(ListedTrees, DifferentPayloadOrUnpinnedRevisionOrOtherRepositoryIsNothing) {
    const auto d = base("m", "owner/name");
    const std::vector<RepoFile> same{listedTreeFile("u/a.bin", 100, true), listedTreeFile("u/b.bin", 200, true)};
    EXPECT_FALSE(pinnedToListedTree(d,
                                    {listedTreeFile("u/a.bin", 100, true), listedTreeFile("u/b.bin", 200, true),
                                     listedTreeFile("u/c.bin", 0, true)},
                                    "owner/name", listedTreePin));
    EXPECT_FALSE(pinnedToListedTree(d, {listedTreeFile("u/a.bin", 101, true), listedTreeFile("u/b.bin", 200, true)},
                                    "owner/name", listedTreePin));
    EXPECT_FALSE(pinnedToListedTree(d, same, "owner/name", "main"));
    EXPECT_FALSE(pinnedToListedTree(d, same, "owner/other", listedTreePin));
    EXPECT_TRUE(pinnedToListedTree(d, same, "owner/name", listedTreePin));
}

TEST(Recognisers, CodedKimiK3KeepsTheRepositorySpellingAndTakesTheBuiltInEntry) {
    const auto bundled = bundledWith({base("kimi-k3", "selvarek/Kimi-K3-corvane")});
    const auto d =
        recognizeCodedKimiK3("UNPUBLISHED/KIMI-K3-CODED-CORVANE", listedTreePin,
                             {listedTreeFile("l/0.coded", 10, true), listedTreeFile("index.json", 3, false)}, bundled);
    EXPECT_EQ(d.id, ModelID::kimiK3Coded);
    EXPECT_EQ(d.displayName, "Kimi K3 (lossless coded)");
    EXPECT_EQ(d.layout, ArtifactLayout::k3FlagshipLayerStreamsCoded);
    EXPECT_EQ(d.source, ModelSource::huggingFaceRepo({"UNPUBLISHED/KIMI-K3-CODED-CORVANE", listedTreePin}));
    EXPECT_EQ(d.payloadBytes, 10u);
    EXPECT_EQ(d.metadataFileCount, 1);
    EXPECT_EQ(d.minimumBudgetBytes, 8'000'000'000ULL);
    EXPECT_EQ(d.notes, PreparedCatalogEntries::codedKimiK3Notes());
}

struct RefusalCase {
    std::string name;
    std::function<void()> recognise;
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class RecogniserRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RecogniserRefusals, NameTheirReason) {
    try {
        GetParam().recognise();
        FAIL() << "expected a refusal";
    } catch (const CatalogError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().text);
    }
}

const auto k3Bundled = [] { return bundledWith({base("kimi-k3", "selvarek/Kimi-K3-corvane")}); };

INSTANTIATE_TEST_SUITE_P(
    Listings, RecogniserRefusals,
    ::testing::Values(
        RefusalCase{"OtherRepository",
                    [] {
                        recognizeCodedKimiK3("selvarek/Kimi-K3-corvane", listedTreePin,
                                             {listedTreeFile("a/b.coded", 1, true)}, k3Bundled());
                    },
                    "malformed response: selvarek/Kimi-K3-corvane is not the coded Kimi K3 container"},
        RefusalCase{"UpperCaseCodedEnding",
                    [] {
                        recognizeCodedKimiK3("selvarek/Kimi-K3-coded-corvane", listedTreePin,
                                             {listedTreeFile("a/b.CODED", 1, true)}, k3Bundled());
                    },
                    "malformed response: selvarek/Kimi-K3-coded-corvane publishes a/b.CODED, which is not a "
                    "coded-region file"},
        RefusalCase{"OnlyMetadata",
                    [] {
                        recognizeQwen4Container("selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane", listedTreePin,
                                                {listedTreeFile("config.json", 1, false)});
                    },
                    "malformed response: selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane at " + listedTreePin +
                        " lists no payload files"},
        RefusalCase{"UpperCaseRevision",
                    [] {
                        recognizeQwen4Container("selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane",
                                                "ABCDEF0123456789ABCDEF0123456789ABCDEF01",
                                                {listedTreeFile("a/x.tile", 1, true)});
                    },
                    "selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane is pinned to 'ABCDEF0123456789ABCDEF0123456789ABCDEF01', "
                    "which is not a 40-hex commit"},
        RefusalCase{"NotAQwen4File",
                    [] {
                        recognizeQwen4Container("selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane", listedTreePin,
                                                {listedTreeFile("a/x.safetensors", 1, true)});
                    },
                    "malformed response: selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane publishes a/x.safetensors, which is "
                    "not a Qwen4 container file"},
        RefusalCase{"CodedKimiWithoutBuiltInEntry",
                    [] {
                        recognizeCodedKimiK3("selvarek/Kimi-K3-coded-corvane", listedTreePin,
                                             {listedTreeFile("a/b.coded", 1, true)}, {});
                    },
                    "no model 'kimi-k3' in this catalog"},
        RefusalCase{"V41EntryPublishedElsewhere",
                    [] {
                        recognizeV41Flash1017(
                            "selvarek/DeepSeek-V4.1-Flash-1017-corvane", listedTreePin,
                            {listedTreeFile("a/b.bin", 1, true)},
                            bundledWith({base("deepseek-v41-flash", "selvarek/DeepSeek-V4.1-Flash-corvane")}));
                    },
                    "no model 'deepseek-v41-flash' in this catalog"},
        RefusalCase{"V41OtherRepository",
                    [] {
                        recognizeV41Flash1017("selvarek/DeepSeek-V4.1-Flash-corvane", listedTreePin,
                                              {listedTreeFile("a/b.bin", 1, true)}, {});
                    },
                    "malformed response: selvarek/DeepSeek-V4.1-Flash-corvane is not the DeepSeek V4.1 Flash 1017 "
                    "container"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(Recognisers, V41Flash1017TakesFiguresFromTheListing) {
    const auto bundled = bundledWith({base("deepseek-v41-flash", "selvarek/DeepSeek-V4.1-Flash-1017-corvane")});
    const auto d = recognizeV41Flash1017("unpublished/DeepSeek-V4.1-Flash-1017-corvane", listedTreePin,
                                         {listedTreeFile("b/0.bin", 40, true), listedTreeFile("b/1.bin", 60, true),
                                          listedTreeFile("index.json", 2, false)},
                                         bundled);
    EXPECT_EQ(d.id, ModelID::deepseekV41Flash);
    EXPECT_EQ(d.payloadBytes, 100u);
    EXPECT_EQ(d.payloadFileCount, 2);
    EXPECT_EQ(d.largestFileBytes, 60u);
    EXPECT_EQ(d.source.repoRef()->repoID, "unpublished/DeepSeek-V4.1-Flash-1017-corvane");
}

TEST(Recognisers, Qwen4ContainerFromTheTemplate) {
    const auto d =
        recognizeQwen4Container("selvarek/qwen4-35b-a3b-oq4e-mtp-corvane", listedTreePin,
                                {listedTreeFile("l0-deterministic.bin", 5, false), listedTreeFile("e/0.tile", 9, true),
                                 listedTreeFile("e/1.rowpage", 3, true)});
    EXPECT_EQ(d.id, ModelID::qwen4_35bA3b);
    EXPECT_EQ(d.payloadBytes, 12u);
    EXPECT_EQ(d.metadataBytes, 5u);
    EXPECT_FALSE(d.minimumBudgetBytes);
}

}  // namespace
}  // namespace corvane
