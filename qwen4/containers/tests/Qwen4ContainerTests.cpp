// Opening the generated tiny container, broken copies of it, and its read accounting.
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

// GoogleTest builds a new fixture object for each test, so each one loads its own container over
// the shared folder. That folder serves other tests too and must not be changed here.
class Qwen4ContainerTest : public ::testing::Test {
protected:
    // Declared before the container because members initialize in declaration order and the load
    // reads this path.
    std::filesystem::path folder = qwen4testing::sharedTinyContainer();
    std::shared_ptr<Qwen4Container> container = Qwen4Container::load(folder.string());
};

TEST_F(Qwen4ContainerTest, OpensWithEveryLayoutAndOnlyTheTableDescriptor) {
    // The fixture already holds a loaded container; releasing it first keeps its descriptor out of
    // the baseline.
    container.reset();
    // Listing /proc/self/fd opens a descriptor of its own, which is counted every time and so
    // cancels out between two counts.
    const std::size_t before = qwen4testing::openDescriptorCount();
    container = Qwen4Container::load(folder.string());
    EXPECT_EQ(qwen4testing::openDescriptorCount(), before + 1);
    // 1024 vocabulary rows in tiles of 512 rows make 2 head tiles.
    EXPECT_EQ(container->headTileCount(), 2);
    EXPECT_EQ(container->expertLayouts().size(), 2u);
    EXPECT_EQ(container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::down).geometry.rows, 512);
    EXPECT_EQ(container->ngramTable().layout().rowValues, 32);
    EXPECT_EQ(container->prefix(), folder.string() + "/");
    // Loading itself must leave the read accounting at zero, so that later totals cover tensor
    // reads alone.
    EXPECT_EQ(container->reads().totals(), Qwen4ReadCounter::Snapshot{});
    // This drops the test's reference to the container; the count below shows that the table's
    // descriptor closes with it.
    container.reset();
    EXPECT_EQ(qwen4testing::openDescriptorCount(), before);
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
    // The key is written by hand and has to spell out the options set above: the built folder is
    // reused under it, so changing an option without changing the key could open a tree made with
    // the old one.
    const auto folder = testing_support::cachedTestArtifact(
        {"qwen4-tiny-container", "v1 seed=11 unit vlm folded separate top-k higher"},
        [&](const std::filesystem::path& into) { qwen4testing::writeTinyContainer(into.string(), options); });
    const auto container = Qwen4Container::load(folder.string());
    EXPECT_EQ(container->behaviour(),
              (Qwen4ArtifactBehaviour{options.normConvention, false, options.routerArithmetic, options.tieRule}));
    EXPECT_EQ(container->manifest().layout, Qwen4ModuleLayout::mlxVLM);
    // With mergedInject off, the inject weight is a tensor of its own, and the vision-language
    // layout puts it under "language_model.".
    EXPECT_NO_THROW((void)container->manifest().tensor("language_model.model.layers.1.hc_mixer.inject.weight"));
}

TEST(Qwen4ReadCounterTest, SnapshotsAndDifferences) {
    Qwen4ReadCounter counter;
    // A category with nothing recorded reads as zero instead of failing.
    EXPECT_EQ(counter.totals().bytesFor(Category::ngram), 0u);
    counter.record(Category::head, 100, 1, 0.5);
    const auto start = counter.totals();
    // Subtracting a snapshot from itself keeps all five categories with zero values, rather than
    // giving an empty map.
    const auto same = start.subtracting(start);
    EXPECT_EQ(same.bytes.size(), 5u);
    EXPECT_EQ(same.totalBytes(), 0u);
    counter.record(Category::embedding, 30, 2, 0.25);
    // The 100 head bytes were recorded before the start snapshot and cancel, which leaves the 30
    // embedding bytes as the whole span.
    const auto span = counter.totals().subtracting(start);
    EXPECT_EQ(span.bytesFor(Category::embedding), 30u);
    EXPECT_EQ(span.readsFor(Category::embedding), 2);
    EXPECT_EQ(span.totalBytes(), 30u);
    // Reversed operands would give 0 - 30 embedding bytes, so the subtraction throws instead of
    // wrapping.
    EXPECT_THROW((void)start.subtracting(counter.totals()), Qwen4Error);
    EXPECT_THROW(counter.record(Category::head, -1, 1, 0), Qwen4Error);
    EXPECT_EQ(nlohmann::json(span)["bytes"]["embedding"], 30);
}

// Broken copies of the shared container: each case changes the manifest or one file.
struct BrokenCase {
    // Also the suffix of the generated test's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // Manifest edits belong in the Json argument: the test writes it over manifest.json
    // afterwards, so an edit to that file on disk would be lost.
    std::function<void(Json& manifest, const std::filesystem::path& copy)> change;
    // A prefix lets a case stop before text that varies, such as a byte count or the scratch path.
    std::string expected;  // a prefix of the refusal
};

class Qwen4BrokenContainerTest : public ::testing::TestWithParam<BrokenCase> {};

// Each case runs on a private copy: read the manifest, apply the change, write the manifest back,
// then load. The refusal must start with the expected text and leave the descriptor count as it
// was.
TEST_P(Qwen4BrokenContainerTest, RefusesAndLeavesNoDescriptor) {
    TemporaryFolder scratch("qwen4-broken-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(qwen4testing::sharedTinyContainer(), copy);
    Json manifest = qwen4testing::readJSONFile(copy / "manifest.json");
    GetParam().change(manifest, copy);
    // Adds owner write and keeps the other mode bits, so the rewrite also works when the copied
    // file is read-only.
    std::filesystem::permissions(copy / "manifest.json", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    // The temporary stream is flushed and closed at the end of this statement, before the
    // descriptors are counted and the container is loaded.
    std::ofstream(copy / "manifest.json", std::ios::trunc) << manifest.dump();
    const std::size_t before = qwen4testing::openDescriptorCount();
    // The result is discarded inside the lambda, so a load that wrongly succeeds is released again
    // and shows up as "(accepted)", which matches no expected prefix.
    const std::string text = qwen4testing::refusalText([&] { (void)Qwen4Container::load(copy.string()); });
    EXPECT_TRUE(text.starts_with(GetParam().expected)) << text;
    EXPECT_EQ(qwen4testing::openDescriptorCount(), before);
}

// Appending keeps the existing content, so the size is what departs from the manifest.
void appendByte(const std::filesystem::path& path) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::ofstream(path, std::ios::app | std::ios::binary) << 'x';
}

void replaceFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Removing first creates a new file instead of writing into the old one, so the old file's
    // mode does not matter.
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Manifest-only cases set a value against an untouched file: group size 64 against the header's
// 32, n-gram bits 8 in place of the default 4, and a head file whose kind is no longer a tile
// file.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4BrokenContainerTest,
    ::testing::Values(
        BrokenCase{"FileOneByteLonger",
                   [](Json&, const std::filesystem::path& copy) { appendByte(copy / "layer00/layer00-dense.bin"); },
                   artifactText("layer00/layer00-dense.bin is ")},
        BrokenCase{"ListedFileMissing",
                   [](Json&, const std::filesystem::path& copy) {
                       // The manifest still lists the file, so the refusal comes from opening it
                       // and does not have the artifact wording. The expected text ends at the
                       // quote because the scratch path follows.
                       std::filesystem::remove(copy / "global00/global00-dense.bin");
                   },
                   "open failed for '"},
        BrokenCase{"PathOutsideTheFolder",
                   [](Json& m, const std::filesystem::path&) {
                       // The key is appended to "files.", so "../outside.bin" is reported as
                       // "files.../outside.bin".
                       m["files"]["../outside.bin"] = Json{{"kind", "stream"}, {"unit", "x"}, {"bytes", 1}};
                   },
                   artifactText("files.../outside.bin is not a canonical relative path")},
        BrokenCase{"ExpertTileFileOneTileShort",
                   [](Json& m, const std::filesystem::path& copy) {
                       // A well-formed file with the right tile geometry but 3 tiles, where the
                       // model has tinyExperts = 4.
                       const auto bytes = qwen4testing::affineTileFile(512, 512, 4, 32, 3, 99);
                       replaceFile(copy / "layer01/layer01-up.tile", bytes);
                       // Tile count and byte size are both brought into line with the new file, so
                       // that the mismatch with the model's expert count is what gets refused, not
                       // a difference between file and manifest.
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

}  // namespace
}  // namespace corvane
