// Opening the generated tiny container, broken copies of it, and its reads and their accounting.
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using Category = Qwen4ReadCounter::Category;
using qwen4testing::artifactText;
using qwen4testing::operatorInputText;

std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(accepted)";
}

std::string fileBytes(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(count, '\0');
    in.read(out.data(), static_cast<std::streamsize>(count));
    return out;
}

std::string arrayBytes(tensor::array array) {
    array.eval();
    return std::string(array.data<char>(), array.nbytes());
}

class Qwen4ContainerTest : public ::testing::Test {
protected:
    std::filesystem::path folder = qwen4testing::sharedTinyContainer();
    std::shared_ptr<Qwen4Container> container = Qwen4Container::load(folder.string());
};

TEST_F(Qwen4ContainerTest, OpensWithEveryLayoutAndOnlyTheTableDescriptor) {
    container.reset();
    const std::size_t before = qwen4testing::openDescriptorCount();
    container = Qwen4Container::load(folder.string());
    EXPECT_EQ(qwen4testing::openDescriptorCount(), before + 1);
    EXPECT_EQ(container->headTileCount(), 2);
    EXPECT_EQ(container->expertLayouts().size(), 2u);
    EXPECT_EQ(container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::down).geometry.rows, 512);
    EXPECT_EQ(container->ngramTable().layout().rowValues, 32);
    EXPECT_EQ(container->prefix(), folder.string() + "/");
    EXPECT_EQ(container->reads().totals(), Qwen4ReadCounter::Snapshot{});
    container.reset();
    EXPECT_EQ(qwen4testing::openDescriptorCount(), before);
}

TEST_F(Qwen4ContainerTest, DeterministicItemsReadTheGeneratorsBytes) {
    const std::vector<std::string> names{"model.layers.0.mlp.gate.weight", "model.layers.0.input_layernorm.weight",
                                         "model.norm.weight", "model.layers.0.input_layernorm.weight"};
    const auto item = container->readDeterministic(names, Category::layerDense);
    EXPECT_EQ(item->allocationCount(), 4u);
    EXPECT_EQ(item->reads().readsFor(Category::layerDense), 4);
    EXPECT_EQ(container->reads().totals(), Qwen4ReadCounter::Snapshot{});  // not until adopted
    const auto arrays = container->arrays(*item);
    EXPECT_EQ(arrays.size(), 3u);
    EXPECT_EQ(container->reads().totals(), item->reads());
    for (const auto& [name, array] : arrays) {
        const Qwen4Manifest::Tensor& tensor = container->manifest().tensor(name);
        const auto& stream = std::get<Qwen4Manifest::StreamPlacement>(tensor.placement);
        EXPECT_EQ(arrayBytes(array), fileBytes(folder / stream.file, stream.offset, tensor.bytes)) << name;
    }
    EXPECT_EQ(failureText([&] { (void)container->arrays(*item); }), operatorInputText("read bytes adopted twice"));
    const AffineWeights router = container->affineWeights(
        "model.layers.0.mlp.gate",
        container->readTensors(
            {"model.layers.0.mlp.gate.weight", "model.layers.0.mlp.gate.scales", "model.layers.0.mlp.gate.biases"},
            Category::layerDense));
    EXPECT_EQ(router.bits(), 8);
    EXPECT_EQ(router.outFeatures(), qwen4testing::tinyExperts);
    EXPECT_EQ(failureText([&] { (void)container->affineWeights("model.layers.0.mlp.gate", arrays); }),
              artifactText("model.layers.0.mlp.gate was not read"));
}

TEST_F(Qwen4ContainerTest, DeterministicEdgeCases) {
    const auto empty = container->readDeterministic({}, Category::finalMixer);
    EXPECT_EQ(empty->byteCount(), 0);
    EXPECT_TRUE(container->arrays(*empty).empty());
    EXPECT_EQ(container->reads().totals(), Qwen4ReadCounter::Snapshot{});
    {
        const auto dropped = container->readDeterministic({"model.norm.weight"}, Category::finalMixer);
        EXPECT_EQ(dropped->byteCount(), qwen4testing::tinyHidden * 2);
    }
    EXPECT_EQ(container->reads().totals(), Qwen4ReadCounter::Snapshot{});
    EXPECT_EQ(failureText([&] { (void)container->readDeterministic({"absent"}, Category::layerDense); }),
              artifactText("the manifest has no tensor absent"));
    EXPECT_EQ(failureText([&] {
                  (void)container->readDeterministic({"model.layers.0.mlp.switch_mlp.up_proj.weight"},
                                                     Category::layerDense);
              }),
              artifactText("model.layers.0.mlp.switch_mlp.up_proj.weight is not in a deterministic stream"));
}

TEST_F(Qwen4ContainerTest, EmbeddingRowsReadEachDistinctIdOnce) {
    const AffineWeights rows = container->embedTokens({5, 3, 5});
    EXPECT_EQ(container->reads().totals().readsFor(Category::embedding), 6);
    EXPECT_EQ(rows.outFeatures(), 3);
    EXPECT_EQ(rows.inFeatures(), qwen4testing::tinyHidden);
    const Qwen4Manifest::Tensor& weight = container->manifest().tensor("model.embed_tokens.weight");
    const auto& stream = std::get<Qwen4Manifest::StreamPlacement>(weight.placement);
    const std::uint64_t row = static_cast<std::uint64_t>(weight.bytes) / qwen4testing::tinyVocabulary;
    const std::string five = fileBytes(folder / stream.file, stream.offset + 5 * row, row);
    const std::string three = fileBytes(folder / stream.file, stream.offset + 3 * row, row);
    EXPECT_EQ(arrayBytes(rows.packed()), five + three + five);

    EXPECT_EQ(failureText([&] { (void)container->embedTokens({}); }),
              operatorInputText("0 affine rows of 512 values at 4 bits, group 32"));
    EXPECT_EQ(failureText([&] {
                  (void)container->embedTokens({1, 1024});
              }),
              operatorInputText("token 1024 is outside the 1024-row embedding"));
    EXPECT_EQ(failureText([&] { (void)container->embedTokens({-1}); }),
              operatorInputText("token -1 is outside the 1024-row embedding"));
    EXPECT_EQ(container->reads().totals().readsFor(Category::embedding), 6);
}

TEST_F(Qwen4ContainerTest, HeadTilesAndWindows) {
    const auto& file = container->manifest().tileFile("global00", "head");
    const auto& layout = container->headLayout();
    const AffineWeights tile = container->headTile(1);
    EXPECT_EQ(arrayBytes(tile.packed()),
              fileBytes(folder / file.path, layout.firstTileOffset + layout.tileStride, layout.packedRegionBytes));
    EXPECT_EQ(failureText([&] { (void)container->headTile(2); }),
              artifactText("tile 2 of global00/global00-head.tile is outside 0..<2"));

    const auto window = container->readGlobals(0, 2);
    EXPECT_EQ(window->byteCount(), 2 * layout.tileStride);
    EXPECT_EQ(failureText([&] { (void)container->arrays(*window); }),
              operatorInputText("a head window is not tensors"));
    const std::vector<AffineWeights> tiles = container->headWindow(*window);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(arrayBytes(tiles[1].biases()), arrayBytes(tile.biases()));
    EXPECT_EQ(container->reads().totals().readsFor(Category::head), 2);
    EXPECT_NO_THROW((void)container->readGlobals(1, 1));
    EXPECT_EQ(failureText([&] { (void)container->readGlobals(0, 0); }),
              artifactText("head tiles 0 ..< 0 are outside 0..<2"));
    EXPECT_EQ(failureText([&] { (void)container->readGlobals(1, 2); }),
              artifactText("head tiles 1 ..< 3 are outside 0..<2"));
    const auto tensors = container->readDeterministic({"model.norm.weight"}, Category::finalMixer);
    EXPECT_EQ(failureText([&] { (void)container->headWindow(*tensors); }),
              operatorInputText("tensor bytes are not a head window"));
}

// The generator's other conventions: a vision-language layout, folded norms, a separate inject,
// the other router arithmetic and tie rule, all carried into the manifest and readable.
TEST(Qwen4TinyContainerOptionsTest, TheOtherConventionsOpenAndRead) {
    qwen4testing::TinyContainerOptions options;
    options.seed = 11;
    options.layout = Qwen4ModuleLayout::mlxVLM;
    options.normConvention = Qwen4NormWeightConvention::folded;
    options.mergedInject = false;
    options.routerArithmetic = Qwen4RouterArithmetic::topKThenSoftmax;
    options.tieRule = Qwen4SparseAttentionTieRule::higherGroupIndex;
    const auto folder = testing_support::cachedTestArtifact(
        {"qwen4-tiny-container", "v1 seed=11 unit vlm folded separate top-k higher"},
        [&](const std::filesystem::path& into) { qwen4testing::writeTinyContainer(into.string(), options); });
    const auto container = Qwen4Container::load(folder.string());
    EXPECT_EQ(container->behaviour(),
              (Qwen4ArtifactBehaviour{options.normConvention, false, options.routerArithmetic, options.tieRule}));
    EXPECT_EQ(container->manifest().layout, Qwen4ModuleLayout::mlxVLM);
    EXPECT_NO_THROW((void)container->manifest().tensor("language_model.model.layers.1.hc_mixer.inject.weight"));
    EXPECT_EQ(container->embedTokens({7}).outFeatures(), 1);
    EXPECT_EQ(container->headTile(0).outFeatures(), qwen4testing::tinyHeadTileRows);
}

TEST(Qwen4SharedAllocationTest, TheLastHoldFreesTheBuffer) {
    Qwen4SharedAllocation shared(Qwen4HostBuffer::allocate(1), 3);
    shared.release();
    shared.release();
    EXPECT_EQ(shared.holds(), 1);
    shared.release();
    EXPECT_EQ(shared.holds(), 0);
}

TEST(Qwen4ReadCounterTest, SnapshotsAndDifferences) {
    Qwen4ReadCounter counter;
    EXPECT_EQ(counter.totals().bytesFor(Category::ngram), 0u);
    counter.record(Category::head, 100, 1, 0.5);
    const auto start = counter.totals();
    const auto same = start.subtracting(start);
    EXPECT_EQ(same.bytes.size(), 5u);
    EXPECT_EQ(same.totalBytes(), 0u);
    counter.record(Category::embedding, 30, 2, 0.25);
    const auto span = counter.totals().subtracting(start);
    EXPECT_EQ(span.bytesFor(Category::embedding), 30u);
    EXPECT_EQ(span.readsFor(Category::embedding), 2);
    EXPECT_EQ(span.totalBytes(), 30u);
    EXPECT_THROW((void)start.subtracting(counter.totals()), Qwen4Error);
    EXPECT_THROW(counter.record(Category::head, -1, 1, 0), Qwen4Error);
    EXPECT_EQ(nlohmann::json(span)["bytes"]["embedding"], 30);
}

// Broken copies of the shared container: each case changes the manifest or one file.
struct BrokenCase {
    const char* name;
    std::function<void(Json& manifest, const std::filesystem::path& copy)> change;
    std::string expected;  // a prefix of the refusal
};

class Qwen4BrokenContainerTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(Qwen4BrokenContainerTest, RefusesAndLeavesNoDescriptor) {
    TemporaryFolder scratch("qwen4-broken-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(qwen4testing::sharedTinyContainer(), copy);
    Json manifest = qwen4testing::readJSONFile(copy / "manifest.json");
    GetParam().change(manifest, copy);
    std::filesystem::permissions(copy / "manifest.json", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    std::ofstream(copy / "manifest.json", std::ios::trunc) << manifest.dump();
    const std::size_t before = qwen4testing::openDescriptorCount();
    const std::string text = failureText([&] { (void)Qwen4Container::load(copy.string()); });
    EXPECT_TRUE(text.starts_with(GetParam().expected)) << text;
    EXPECT_EQ(qwen4testing::openDescriptorCount(), before);
}

void appendByte(const std::filesystem::path& path) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::ofstream(path, std::ios::app | std::ios::binary) << 'x';
}

void replaceFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4BrokenContainerTest,
    ::testing::Values(
        BrokenCase{"FileOneByteLonger",
                   [](Json&, const std::filesystem::path& copy) { appendByte(copy / "layer00/layer00-dense.bin"); },
                   artifactText("layer00/layer00-dense.bin is ")},
        BrokenCase{"ListedFileMissing",
                   [](Json&, const std::filesystem::path& copy) {
                       std::filesystem::remove(copy / "global00/global00-dense.bin");
                   },
                   "open failed for '"},
        BrokenCase{"PathOutsideTheFolder",
                   [](Json& m, const std::filesystem::path&) {
                       m["files"]["../outside.bin"] = Json{{"kind", "stream"}, {"unit", "x"}, {"bytes", 1}};
                   },
                   artifactText("files.../outside.bin is not a canonical relative path")},
        BrokenCase{"ExpertTileFileOneTileShort",
                   [](Json& m, const std::filesystem::path& copy) {
                       const auto bytes = qwen4testing::affineTileFile(512, 512, 4, 32, 3, 99);
                       replaceFile(copy / "layer01/layer01-up.tile", bytes);
                       m["files"]["layer01/layer01-up.tile"]["tiles"] = 3;
                       m["files"]["layer01/layer01-up.tile"]["bytes"] = bytes.size();
                   },
                   artifactText("layer01/layer01-up.tile holds 3 experts; the model has 4")},
        BrokenCase{
            "TileHeaderAgainstManifest",
            [](Json& m, const std::filesystem::path&) { m["files"]["global00/global00-head.tile"]["group_size"] = 64; },
            artifactText("global00/global00-head.tile's header is not the manifest's affine tile geometry")},
        BrokenCase{
            "HeadMissing",
            [](Json& m, const std::filesystem::path&) { m["files"]["global00/global00-head.tile"]["kind"] = "blob"; },
            artifactText("the manifest has no tile file global00/global00-head.tile")},
        BrokenCase{"RowPageHeaderAgainstManifest",
                   [](Json& m, const std::filesystem::path&) { m["model"]["ngram"]["bits"] = 8; },
                   artifactText("ple00/ple00-ngram.rowpage's header is not the manifest's n-gram geometry")}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// Entries whose stored form would be misread are refused before an array is made over them.
TEST(Qwen4ContainerSafetyTest, RefusesEntriesThatWouldBeMisread) {
    TemporaryFolder scratch("qwen4-misread-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(qwen4testing::sharedTinyContainer(), copy);
    Json manifest = qwen4testing::readJSONFile(copy / "manifest.json");
    manifest["tensors"]["model.embed_tokens.scales"]["dtype"] = "F16";
    manifest["tensors"]["model.embed_tokens.biases"]["dtype"] = "F16";
    manifest["tensors"]["model.norm.weight"]["bytes"] = 2;
    std::filesystem::permissions(copy / "manifest.json", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    std::ofstream(copy / "manifest.json", std::ios::trunc) << manifest.dump();
    const auto container = Qwen4Container::load(copy.string());
    EXPECT_EQ(failureText([&] { (void)container->embedTokens({1}); }),
              artifactText("model.embed_tokens.scales has dtype F16"));
    EXPECT_EQ(failureText([&] { (void)container->readDeterministic({"model.norm.weight"}, Category::finalMixer); }),
              artifactText("model.norm.weight holds 2 B, which is not its shape [512] of BF16"));
}

}  // namespace
}  // namespace corvane
