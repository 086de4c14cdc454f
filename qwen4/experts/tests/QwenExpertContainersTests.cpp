// The expert containers folder: loading the folder written from the tiny checkpoint, and the
// manifest's refusals on copies changed one record at a time.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "qwen4/checkpoint/QwenCheckpoint.hpp"
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"
#include "qwen4/experts/QwenExpertContainers.hpp"
#include "qwen4/experts/testing/QwenTinyExpertContainers.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

// The seed stands both in the cache key and in the writer's argument, so the two have to change
// together. A key left as it was would go on naming a folder written from the old seed.
std::filesystem::path sharedCheckpointFolder() {
    return testing_support::cachedTestArtifact(
        {"qwen-tiny-checkpoint", "v2 seed=5"},
        [](const std::filesystem::path& folder) { qwen4testing::writeTinyQwenCheckpoint(folder.string(), 5); });
}

// The checkpoint folder is obtained first, because the writer reads it while it fills the
// container folder. The key names both seeds: 5 decides the weights, 9 the shuffle of experts over
// tiles.
std::filesystem::path sharedExperts() {
    const auto checkpoint = sharedCheckpointFolder();
    return testing_support::cachedTestArtifact({"qwen-tiny-expert-containers", "v2 checkpoint seed=5 shuffle seed=9"},
                                               [&](const std::filesystem::path& folder) {
                                                   qwen4testing::writeExpertContainers(checkpoint.string(),
                                                                                       folder.string(), 9);
                                               });
}

// Turns a refusal into text that can be compared. A body that returns normally gives "(accepted)",
// which differs from the expected messages, so a missing refusal fails the comparison and shows up
// in its output.
std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(accepted)";
}

// Takes the wording around the detail from TinyK3Error itself, so the tests spell out the detail
// alone. The cut-off details below match as prefixes only while describe puts nothing after the
// detail.
std::string configText(const std::string& detail) { return TinyK3Error::describe(TinyK3Error::Configuration{detail}); }

TEST(QwenExpertContainersTest, LoadsTheRepackedExperts) {
    const auto folder = sharedExperts();
    const QwenExpertContainers containers = QwenExpertContainers::load(folder.string());
    // Six entries over layers 0 and 1 make three projections for each layer.
    EXPECT_EQ(containers.entries().size(), 6u);
    EXPECT_EQ(containers.layers(), (std::vector<std::int64_t>{0, 1}));
    const auto& down = containers.entry(1, QwenExpertProjection::downProj);
    EXPECT_EQ(down.outFeatures, 512);
    EXPECT_EQ(down.inFeatures, 512);
    EXPECT_EQ(containers.maximumTileBytes(), down.layout.tileStride);
    // Recomputes the total from the layouts: the bytes in front of the first tile, then stride
    // times tile count, summed over the containers.
    std::int64_t total = 0;
    for (const auto& [key, entry] : containers.entries()) {
        total +=
            static_cast<std::int64_t>(entry.layout.firstTileOffset) + entry.layout.tileStride * entry.layout.tileCount;
    }
    EXPECT_EQ(containers.totalBytes(), total);

    // The tile of expert 2 holds the checkpoint's expert 2, wherever the shuffle put it.
    const RegionDescriptor region = down.tileRegion(2, 17);
    // 17 is the caller's own source number and must come back unchanged. The index beside it is a
    // tile number, not an expert number, so looking it up in tileExperts has to lead back to
    // expert 2.
    EXPECT_EQ(region.identity.sourceID, 17u);
    EXPECT_EQ(down.tileExperts[region.identity.index], 2);
    std::ifstream in(down.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(region.offset));
    std::string tile(static_cast<std::size_t>(region.length), '\0');
    in.read(tile.data(), region.length);
    const auto checkpoint = QwenCheckpoint::open(sharedCheckpointFolder().string());
    tensor::array packed = checkpoint->affineWeights("model.layers.1.mlp.switch_mlp.down_proj", 32, 4, true).packed();
    // Evaluated here because data() below reads the finished buffer.
    packed.eval();
    // The checkpoint stacks four experts in one tensor, so a quarter of its bytes is one expert
    // and expert 2 starts at 2 * perExpert. The tile is compared over that many leading bytes;
    // whatever follows the packed weights in it is not checked here.
    const std::size_t perExpert = packed.nbytes() / 4;
    EXPECT_EQ(tile.substr(0, perExpert), std::string(packed.data<char>() + 2 * perExpert, perExpert));

    EXPECT_EQ(failureText([&] { (void)containers.entry(9, QwenExpertProjection::gateProj); }),
              configText("no expert container for layer 9 gate_proj in " + folder.string()));
    // Experts run from 0 to 3, so 4 is the first number without a tile.
    EXPECT_EQ(failureText([&] { (void)down.tileRegion(4, 0); }),
              configText("expert 4 is in no tile of layer 1 down_proj"));
}

// One refusal: an edit of the parsed manifest and the message it must cause. The name becomes part
// of the GoogleTest name, so it has to be unique and made of letters and digits.
struct ManifestCase {
    const char* name;
    std::function<void(Json&)> change;
    // Takes the folder as an argument because the scratch path is known only once the test runs.
    std::function<std::string(const std::string& folder)> expected;  // a prefix of the refusal
};

class QwenExpertManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(QwenExpertManifestTest, Refuses) {
    TemporaryFolder scratch("qwen-experts-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "experts";
    // The manifest is named apart from the linked files because it is rewritten below. Writing
    // through a link would change the cached folder that the other tests here load.
    testing_support::linkTestArtifact(sharedExperts(), copy, {"manifest.json"});
    Json manifest = parseBoundedJSON<Json>(readWholeFile((copy / "manifest.json").string(), testFileCap));
    GetParam().change(manifest);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(copy / "manifest.json", std::ios::trunc) << manifest.dump();
    const std::string text = failureText([&] { (void)QwenExpertContainers::load(copy.string()); });
    const std::string expected = GetParam().expected(copy.string());
    // Comparing a prefix lets the malformed-record cases stop at the "{" that opens the quoted
    // record.
    EXPECT_TRUE(text.starts_with(expected)) << text << "\nexpected: " << expected;
}

// Returns a reference into the manifest, so the cases edit it in place. The expected messages rely
// on this record being layer0-w1.tile, with 512x512 weights and tiles 0 to 3.
Json& firstRecord(Json& m) { return m["containers"][0]; }

INSTANTIATE_TEST_SUITE_P(
    Cases, QwenExpertManifestTest,
    ::testing::Values(
        ManifestCase{"EmptyList", [](Json& m) { m["containers"] = Json::array(); },
                     [](const std::string& f) { return configText(f + "/manifest.json lists no containers"); }},
        ManifestCase{"ListIsObject", [](Json& m) { m["containers"] = Json::object(); },
                     [](const std::string& f) { return configText(f + "/manifest.json has no 'containers' list"); }},
        ManifestCase{"ListHoldsNonObject", [](Json& m) { m["containers"].push_back(3); },
                     [](const std::string& f) { return configText(f + "/manifest.json has no 'containers' list"); }},
        ManifestCase{"KeyNameForProjection", [](Json& m) { firstRecord(m)["projection"] = "gate_proj"; },
                     [](const std::string&) { return configText("malformed container record: {"); }},
        ManifestCase{"TwoExpertsPerTileBeforeOpening",
                     [](Json& m) {
                         firstRecord(m)["experts_per_tile"] = 2;
                         // With the file missing as well, the expected message can appear only if
                         // the tile geometry is checked before the container is opened.
                         firstRecord(m)["file"] = "absent.tile";
                     },
                     [](const std::string&) {
                         return configText(
                             "absent.tile packs 2 experts per tile; this reader implements the "
                             "whole-expert geometry (ADR-0003) and will not silently sub-index a tile");
                     }},
        ManifestCase{"FileOutsideTheFolder", [](Json& m) { firstRecord(m)["file"] = "../layer0-w1.tile"; },
                     [](const std::string& f) {
                         return configText(
                             "container file '../layer0-w1.tile' is not a canonical relative path inside " + f);
                     }},
        ManifestCase{"TileWithTwoExperts",
                     [](Json& m) {
                         // The braces build the JSON array [0, 1]: two experts in one tile record,
                         // while experts_per_tile stays as written.
                         firstRecord(m)["tiles"][0]["experts"] = {0, 1};
                     },
                     [](const std::string&) { return configText("malformed tile record in layer0-w1.tile: {"); }},
        ManifestCase{"TileIndexEqualToCount", [](Json& m) { firstRecord(m)["tiles"][0]["tile"] = 4; },
                     [](const std::string&) { return configText("malformed tile record in layer0-w1.tile: {"); }},
        ManifestCase{"TileWithoutRecord", [](Json& m) { firstRecord(m)["tiles"].erase(0); },
                     [](const std::string&) { return configText("layer0-w1.tile: a tile lists no expert"); }},
        ManifestCase{"GeometryAgainstHeader", [](Json& m) { firstRecord(m)["in_features"] = 256; },
                     [](const std::string&) {
                         // The sizes read as out x in. Changing in_features to 256 makes the
                         // manifest say 512x256, while the header inside the container still says
                         // 512x512.
                         return configText(
                             "layer0-w1.tile: header geometry 512x512 contradicts the manifest's 512x256");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QwenExpertContainersTest, LaterRecordsWinAndTotalsCountBoth) {
    TemporaryFolder scratch("qwen-experts-dup-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "experts";
    testing_support::linkTestArtifact(sharedExperts(), copy, {"manifest.json"});
    Json manifest = parseBoundedJSON<Json>(readWholeFile((copy / "manifest.json").string(), testFileCap));
    // Measured before the manifest is rewritten, as the base for the total checked at the end.
    const std::int64_t before = QwenExpertContainers::load(copy.string()).totalBytes();
    // A deep copy, so the edits below leave the original record as it was.
    Json duplicate = manifest["containers"][0];
    // Tile 1 listed twice (the later expert wins) and holding the expert of tile 0: tile 0 serves it.
    const std::int64_t expertOfTileZero = duplicate["tiles"][0]["experts"][0];
    // Appended after tile 1's own record, so it is the later of the two. The expert tile 1 held
    // before is then in no tile, and loading must still accept that.
    duplicate["tiles"].push_back({{"tile", 1}, {"experts", {expertOfTileZero}}});
    // Reversing puts layer 1 ahead of layer 0, so layers() has to return {0, 1} whatever the
    // record order. The duplicate goes in afterwards, which keeps it behind the record it repeats.
    std::ranges::reverse(manifest["containers"]);
    manifest["containers"].push_back(duplicate);
    std::ofstream(copy / "manifest.json", std::ios::trunc) << manifest.dump();
    const QwenExpertContainers containers = QwenExpertContainers::load(copy.string());
    const auto& entry = containers.entry(0, QwenExpertProjection::gateProj);
    EXPECT_EQ(entry.tileExperts[1], expertOfTileZero);
    // Tiles 0 and 1 now both hold this expert, and the lookup must settle on the lower tile.
    EXPECT_EQ(entry.tileIndex(expertOfTileZero), 0);
    EXPECT_EQ(containers.layers(), (std::vector<std::int64_t>{0, 1}));
    // The duplicate replaces an entry but its bytes are still added, so the total grows by one
    // whole container.
    EXPECT_EQ(containers.totalBytes(), before + static_cast<std::int64_t>(entry.layout.firstTileOffset) +
                                           entry.layout.tileStride * entry.layout.tileCount);
}

}  // namespace
}  // namespace corvane
