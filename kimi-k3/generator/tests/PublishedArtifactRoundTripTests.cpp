/*
 * Checks that published model artifacts, once validated and loaded, give back what their writer
 * recorded. A round trip takes an artifact and its truth from a shared model, has validate turn
 * the artifact root into layer manifests in a temporary folder, and loads those manifests for
 * comparison. The region tests go on to compare stored and decoded bytes with the model's own
 * tensors and experts. The rest pin down file sizes and alignment, the choice of band height and
 * the exact MXFP4 to BF16 conversion. The shared models live until the program ends, so tests may
 * only read them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>

#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/generator/TinyK3TensorPlan.hpp"
#include "kimi-k3/generator/tests/SmallPublishedModel.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace Layout = PublishedArtifactLayout;
using Bytes = std::vector<std::uint8_t>;

// The bytes [offset, offset + length) of a loaded file: positional reads, or decoded through the
// file's coded reader.
Bytes readRegion(const std::string& path, const std::shared_ptr<CodedRangeReader>& coded, std::uint64_t offset,
                 std::size_t length) {
    Bytes bytes(length);
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(descriptor, 0) << path;
    if (coded) {
        // The offset counts decoded bytes, so a caller can pass the same offset and length for a
        // plain file and for its coded twin.
        coded->readDecodedRange(descriptor, offset, static_cast<std::int64_t>(length),
                                reinterpret_cast<std::byte*>(bytes.data()));
    } else {
        EXPECT_EQ(::pread(descriptor, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    }
    ::close(descriptor);
    return bytes;
}

const testing::PublishedSmallModel& published() { return testing::publishedSmallModel(); }

// The written model: the small hand-made one (admitted without a configuration) or the generator's
// unit preset (admitted against its own configuration).
enum class Source { small, unitPreset };

testing::PublishedPair pairOf(Source source) {
    return source == Source::small ? testing::smallPair() : testing::unitPresetPair();
}

std::optional<TinyK3Config> configOf(Source source) {
    if (source == Source::small) return std::nullopt;
    return testing::unitPresetPair().model.config;
}

struct RoundTrip {
    std::string name;
    Source source = Source::small;
    bool coded = false;
    Layout::BlobReference reference = Layout::BlobReference::symlink;
};

void PrintTo(const RoundTrip& trip, std::ostream* out) { *out << trip.name; }

class PublishedArtifactRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    // As a fixture member this is destroyed after the test body's locals, so it outlives the
    // layers that are loaded with its address.
    CodedDecodeResources resources_{CodedStagingBudget{2, 2, 2}, QoSClass::utility};
};

// Compares three views of one artifact: the writer's truth, the report of validate and the layers
// loaded from the manifests. The order matters, since loadLayerManifests reads the folder that
// validate fills.
TEST_P(PublishedArtifactRoundTrip, LoadsWhatTheWriterWrote) {
    const testing::PublishedPair pair = pairOf(GetParam().source);
    const auto& truth = GetParam().coded ? pair.coded : pair.plain;
    const auto config = configOf(GetParam().source);
    const TemporaryFolder output;
    const std::string manifests = output.file("manifests");
    const Layout::Report report = Layout::validate(truth.root, manifests, config, GetParam().reference, std::nullopt);
    // A layer counts as routed when the writer gave it at least one expert container. In the small
    // model that holds for layer 1 but not layer 0, so one of each kind is reported.
    const auto routed = std::count_if(truth.layers.begin(), truth.layers.end(),
                                      [](const auto& layer) { return !layer.containers.empty(); });
    EXPECT_EQ(report.layers, static_cast<std::int64_t>(truth.layers.size()));
    EXPECT_EQ(report.moeLayers, routed);
    EXPECT_EQ(report.denseLayers, report.layers - routed);
    EXPECT_EQ(report.experts, pair.model.config.numExperts);
    EXPECT_EQ(report.coded, GetParam().coded);
    if (GetParam().reference == Layout::BlobReference::symlink) {
        // Running it again leaves every link as it was and counts the same links.
        std::map<std::string, fs::path> links;
        for (const auto& entry : fs::directory_iterator(manifests))
            if (entry.is_symlink()) links[entry.path().filename().string()] = fs::read_symlink(entry.path());
        EXPECT_EQ(static_cast<std::int64_t>(links.size()), report.symlinks);
        EXPECT_EQ(Layout::validate(truth.root, manifests, config, GetParam().reference, std::nullopt), report);
        for (const auto& [name, target] : links) EXPECT_EQ(fs::read_symlink(fs::path(manifests) / name), target);
    }

    // Left empty for symlinks and absolute paths, which lead to the files without help. An
    // artifact reference is relative to the artifact root, so the loader needs an opener that
    // knows the root.
    std::optional<ModelFileAccess> access;
    if (GetParam().reference == Layout::BlobReference::artifactReference)
        access = ModelFileAccess{ModelFileAccess::IdentityAssurance::pathReopen,
                                 [root = truth.root](const std::string& path) {
                                     return ModelFileAccess::defaultAccess().open(root + "/" + path);
                                 }};
    const auto layers = Layout::loadLayerManifests(manifests, access, &resources_, TileDigestPolicy::verifyEveryLoad());
    ASSERT_EQ(layers.size(), truth.layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const FlagshipLayerStreams& layer = layers[i];
        const PublishedArtifactWriter::LayerTruth& expected = truth.layers[i];
        SCOPED_TRACE("layer " + std::to_string(expected.layer));
        EXPECT_EQ(layer.layer, expected.layer);
        EXPECT_EQ(layer.experts, expected.experts);
        EXPECT_EQ(layer.isCoded(), GetParam().coded);
        EXPECT_EQ(layer.deterministic.units, expected.units);
        EXPECT_EQ(layer.deterministic.bytesByRole, expected.bytesByRole);
        EXPECT_EQ(layer.deterministic.bytes, expected.streamBytes);
        // Each layer has a block of 256 source ids. The stream takes offset 4 and the containers
        // below take 1 plus the projection's value, so with values 0 to 2 none collide: layer 1
        // gives 260 for the stream and 257 to 259 for the containers.
        EXPECT_EQ(layer.deterministic.sourceID, static_cast<std::uint64_t>(expected.layer) * 256 + 4);
        // slotToExpert runs from slot to expert and layer.slot the other way, so one must invert
        // the other. The size check after the loop rules out extra entries.
        for (std::size_t slot = 0; slot < expected.slotToExpert.size(); ++slot)
            EXPECT_EQ(layer.slot(expected.slotToExpert[slot]), static_cast<std::int64_t>(slot));
        EXPECT_EQ(layer.slotForExpert.size(), expected.slotToExpert.size());
        ASSERT_EQ(layer.containers.size(), expected.containers.size());
        for (const auto& [projection, container] : expected.containers) {
            const auto& loaded = layer.container(projection);
            EXPECT_EQ(loaded.layout, container.layout);
            EXPECT_EQ(loaded.tilesPerExpert, container.tilesPerExpert);
            EXPECT_EQ(loaded.outFeaturesPerExpert, container.outFeaturesPerExpert);
            EXPECT_EQ(loaded.inFeatures, container.inFeatures);
            EXPECT_EQ(loaded.sourceID,
                      static_cast<std::uint64_t>(expected.layer) * 256 + 1 + static_cast<std::uint64_t>(projection));
        }
    }
}

std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> trips;
    for (const auto& [sourceName, source] : {std::pair{"Small", Source::small}, {"UnitPreset", Source::unitPreset}})
        for (const bool coded : {false, true})
            for (const auto& [referenceName, reference] :
                 {std::pair{"BySymlink", Layout::BlobReference::symlink},
                  {"ByAbsolutePath", Layout::BlobReference::absolutePath},
                  {"ByArtifactReference", Layout::BlobReference::artifactReference}})
                trips.push_back(
                    {std::string(sourceName) + (coded ? "Coded" : "Plain") + referenceName, source, coded, reference});
    return trips;
}

INSTANTIATE_TEST_SUITE_P(Artifact, PublishedArtifactRoundTrip, ::testing::ValuesIn(roundTrips()),
                         [](const auto& info) { return info.param.name; });

class PublishedArtifactRegions : public ::testing::TestWithParam<Source> {};

// Plain and coded load to the same regions, and every region holds the bytes it should: each
// band its tensor's rows, and each expert's tiles the expert that its slot names.
TEST_P(PublishedArtifactRegions, PlainAndCodedRegionsHoldTheSameBytes) {
    CodedDecodeResources resources{CodedStagingBudget{2, 2, 2}, QoSClass::utility};
    const testing::PublishedPair pair = pairOf(GetParam());
    const auto& model = pair.model;
    std::vector<std::vector<FlagshipLayerStreams>> loads;
    for (const auto* truth : {&pair.plain, &pair.coded}) {
        // This folder's scope ends with each pass, while the loaded layers are read later.
        // Absolute references name the files under the artifact root, so the reads do not go
        // through the manifest folder.
        const TemporaryFolder output;
        (void)Layout::validate(truth->root, output.file("m"), std::nullopt, Layout::BlobReference::absolutePath,
                               std::nullopt);
        loads.push_back(Layout::loadLayerManifests(output.file("m"), std::nullopt, &resources,
                                                   TileDigestPolicy::verifyEveryLoad()));
    }
    for (std::size_t i = 0; i < model.layers.size(); ++i) {
        const auto& plain = loads[0][i];
        const auto& coded = loads[1][i];
        for (const auto& unit : plain.deterministic.units) {
            EXPECT_EQ(plain.deterministic.region(unit), coded.deterministic.region(unit));
            const auto tensor = std::find_if(model.layers[i].tensors.begin(), model.layers[i].tensors.end(),
                                             [&](const auto& t) { return t.name == unit.tensor; });
            ASSERT_NE(tensor, model.layers[i].tensors.end());
            // payloadLength covers the tensor's own bytes without padding, so dividing by the rows
            // gives the row size. A BF16 row of 64 columns takes 128 bytes, so a band that starts
            // at row 2 is expected to begin at byte 256 of the tensor.
            const auto rowBytes = static_cast<std::size_t>(unit.payloadLength / unit.rows);
            const Bytes expected(
                tensor->bytes.begin() + static_cast<std::ptrdiff_t>(unit.rowStart * rowBytes),
                tensor->bytes.begin() + static_cast<std::ptrdiff_t>((unit.rowStart + unit.rows) * rowBytes));
            const auto size = static_cast<std::size_t>(unit.payloadLength);
            EXPECT_EQ(readRegion(plain.deterministic.path, nullptr, unit.offset, size), expected) << unit.tensor;
            EXPECT_EQ(readRegion(coded.deterministic.path, coded.deterministic.codedReader, unit.offset, size),
                      expected)
                << unit.tensor;
        }
        for (const auto& [projection, container] : plain.containers) {
            const auto& codedContainer = coded.container(projection);
            const auto& matrices = model.layers[i].experts.at(projection);
            for (std::int64_t expert = 0; expert < plain.experts; ++expert) {
                // The file is addressed by slot but the model's matrices by expert id. Mixing the
                // two would go unnoticed while slots follow expert order, as they do in the small
                // model.
                const std::int64_t slot = plain.slot(expert);
                EXPECT_EQ(container.expertRegion(slot), codedContainer.expertRegion(slot));
                for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                    const RegionDescriptor tile = container.tileRegion(slot, band);
                    EXPECT_EQ(tile, codedContainer.tileRegion(slot, band));
                    // Only the packed codes are compared; the tile's scales are left out. In the
                    // small model a matrix has 1024 x 1024 / 2 = 524288 code bytes in two bands,
                    // so band 1 is expected to hold bytes 262144 up to 524288.
                    const auto packed = static_cast<std::size_t>(container.layout.geometry.packedBytesPerTile());
                    const Bytes stored = readRegion(container.path, nullptr, tile.offset, packed);
                    const Bytes decoded =
                        readRegion(codedContainer.path, codedContainer.codedReader, tile.offset, packed);
                    const auto& source = matrices[static_cast<std::size_t>(expert)].packed;
                    const Bytes expected(source.begin() + static_cast<std::ptrdiff_t>(band * packed),
                                         source.begin() + static_cast<std::ptrdiff_t>((band + 1) * packed));
                    EXPECT_EQ(stored, expected) << "expert " << expert << " band " << band;
                    EXPECT_EQ(decoded, expected) << "expert " << expert << " band " << band;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Artifact, PublishedArtifactRegions, ::testing::Values(Source::small, Source::unitPreset),
                         [](const auto& info) { return info.param == Source::small ? "Small" : "UnitPreset"; });

TEST(PublishedArtifact, LaysOutTheRootGlobalsAndOneSplitTensorPerLayer) {
    const auto& truth = published().plain;
    EXPECT_EQ(readWholeFile(truth.root + "/config.json", testFileCap), published().model.configJSON);
    // Each of the three final units has 128 bytes of data but takes a full 16384, while the
    // embedding below is stored without padding: 32 rows of 64 BF16 values are 4096 bytes.
    EXPECT_EQ(fs::file_size(truth.globalDirectory + "/final.bin"), 3u * 16384);
    EXPECT_EQ(fs::file_size(truth.globalDirectory + "/embed_tokens.bin"), 32u * 64 * 2);
    EXPECT_TRUE(fs::exists(published().coded.globalDirectory + "/lm_head.bin.coded"));
    const auto& units = truth.layers[0].units;
    // Needed before units[0] and units[1] are read. Those two are bands of one tensor, and the
    // band with the later rows is listed first.
    ASSERT_GE(units.size(), 3u);
    EXPECT_EQ(units[0].tensor, units[1].tensor);
    EXPECT_GT(units[0].rowStart, units[1].rowStart);
    for (const auto& unit : units) {
        // Unlike payloadLength, length includes the padding: the layer's largest tensor has just 5
        // x 64 x 2 = 640 bytes, yet each unit's length is a multiple of 16384.
        EXPECT_EQ(unit.offset % 16384, 0u);
        EXPECT_EQ(unit.length % 16384, 0);
    }
    EXPECT_TRUE(truth.layers[0].containers.empty());
    for (const auto& [projection, container] : truth.layers[1].containers) {
        EXPECT_EQ(container.tilesPerExpert, 2);
        EXPECT_TRUE(container.layout.tileDigests.has_value());
    }
    EXPECT_EQ(truth.layers[1].slotToExpert, (std::vector<std::int64_t>{0, 1, 2}));
}

struct BandCase {
    std::string name;
    std::int64_t out, in, experts;
    std::int64_t rows;  // 0: refused
};

void PrintTo(const BandCase& c, std::ostream* out) { *out << c.name; }

class ExpertBandRows : public ::testing::TestWithParam<BandCase> {};

// A scale byte covers 32 codes, so a band has rows x in / 32 scale bytes. With in = 1024, 512 rows
// give 16384 bytes, and fewer rows would leave that page partly empty.
TEST_P(ExpertBandRows, PicksTheFewestRowsThatFillScalePages) {
    const BandCase& c = GetParam();
    if (c.rows > 0) {
        EXPECT_EQ(PublishedArtifactWriter::expertBandRows(c.out, c.in, c.experts), c.rows);
    } else {
        EXPECT_THROW((void)PublishedArtifactWriter::expertBandRows(c.out, c.in, c.experts), TinyK3Error);
    }
}

// With 255 experts, bands of 512 rows would make 510 tiles, so the expected height doubles to 1024
// and leaves 255. The refused cases are 128 x 256, whose scales come to just 1024 bytes, and an
// input of 1000, which is not a multiple of 32.
INSTANTIATE_TEST_SUITE_P(Geometry, ExpertBandRows,
                         ::testing::Values(BandCase{"TwoBands", 1024, 1024, 16, 512},
                                           BandCase{"FourBandsOfAWideInput", 2048, 1024, 12, 512},
                                           BandCase{"OneBandWhenTheMatrixIsOnePage", 512, 1024, 12, 512},
                                           BandCase{"TooSmallForOneTile", 128, 256, 16, 0},
                                           BandCase{"TooManyTilesForTheDigests", 1024, 1024, 255, 1024},
                                           BandCase{"InputNotGroups", 1024, 1000, 4, 0}),
                         [](const auto& info) { return info.param.name; });

// The arguments are a four-bit code and a scale byte whose power of two is the byte minus 127. In
// the first case code 3 is 1.5 and scale 127 is 2^0, which gives the BF16 bits 0x3FC0.
TEST(MXFP4ToBF16, DequantisesExactlyOrNotAtAll) {
    // 1.5 x 2^0, -6 x 2^-3, 0.5 x 2^-127 (BF16 subnormal), and 6 x 2^127 (beyond BF16).
    EXPECT_EQ(PublishedArtifactContent::mxfp4ToBF16(0x3, 127), std::optional<std::uint16_t>(0x3FC0));
    EXPECT_EQ(PublishedArtifactContent::mxfp4ToBF16(0xF, 124), std::optional<std::uint16_t>(0xBF40));
    // The result is 2^-128. BF16 subnormals count in steps of 2^-133, so it is 2^5 steps, or
    // 0x0020.
    EXPECT_EQ(PublishedArtifactContent::mxfp4ToBF16(0x1, 0), std::optional<std::uint16_t>(0x0020));
    EXPECT_EQ(PublishedArtifactContent::mxfp4ToBF16(0x8, 127), std::optional<std::uint16_t>(0x8000));
    EXPECT_EQ(PublishedArtifactContent::mxfp4ToBF16(0x7, 254), std::nullopt);
    // Scale 255 is NaN in the MX format, so no code has a value under it.
    EXPECT_EQ(PublishedArtifactContent::mxfp4ToBF16(0x2, 255), std::nullopt);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The unit preset as generated (several experts per tile): the content read back holds each
// expert's planned codes and scales, and each MXFP4 pair as the exact BF16 of its values.
TEST(PublishedArtifactContent, ReadsStackedExpertsAndDequantisesPairsExactly) {
    const auto options = k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 1);
    // The test is about separating experts that share a tile, so it stops if the preset ever puts
    // a single expert in each.
    ASSERT_GT(k3generator::tinyK3ExpertsPerTile(options.config), 1);
    const PublishedArtifactContent::Model model =
        PublishedArtifactContent::fromCheckpoint(k3generator::cachedTinyK3Checkpoint(options).folder);
    ASSERT_EQ(static_cast<std::int64_t>(model.layers.size()), options.config.numHiddenLayers);
    std::map<std::string, const k3generator::PlannedTensor*> planned;
    const auto tensors = k3generator::plannedCheckpointTensors(options);
    // The map points into tensors, which therefore must stay alive and unchanged for the rest of
    // the test.
    for (const auto& tensor : tensors) planned[tensor.name] = &tensor;
    for (const auto& layer : model.layers) {
        std::vector<std::string> names;
        for (const auto& tensor : layer.tensors) names.push_back(tensor.name);
        EXPECT_EQ(names, PublishedArtifactContent::tensorNamePlan(model.config, layer.layer));
        EXPECT_EQ(layer.experts.empty(), model.config.isDenseLayer(layer.layer));
        for (const auto& [projection, matrices] : layer.experts)
            for (std::size_t expert = 0; expert < matrices.size(); ++expert) {
                const auto plan = k3generator::plannedRoutedExpert(options, layer.layer, projection,
                                                                   static_cast<std::int64_t>(expert));
                EXPECT_EQ(matrices[expert].packed, plan.packed) << layer.layer << " expert " << expert;
                EXPECT_EQ(matrices[expert].scales, plan.scales) << layer.layer << " expert " << expert;
            }
        for (const auto& tensor : layer.tensors) {
            // Drops the final word but keeps the dot, so a name ending in q_proj.weight gives a
            // base to which weight_packed and weight_scale can be added.
            const std::string base = tensor.name.substr(0, tensor.name.size() - std::string("weight").size());
            // A tensor that the checkpoint plans under its own name was not dequantised and has no
            // pair to compare with.
            if (planned.contains(tensor.name) || !planned.contains(base + "weight_packed")) continue;
            const auto& packed = planned.at(base + "weight_packed")->bytes;
            const auto& scales = planned.at(base + "weight_scale")->bytes;
            ASSERT_EQ(tensor.dtype, "BF16");
            ASSERT_EQ(tensor.bytes.size(), packed.size() * 4);
            for (std::size_t i = 0; i < packed.size() * 2; ++i) {
                // The low nibble comes first, and 32 codes share a scale. For i = 33 this takes
                // the high nibble of packed[16] and scales[1].
                const auto expected =
                    PublishedArtifactContent::mxfp4ToBF16((packed[i / 2] >> (4 * (i % 2))) & 0x0f, scales[i / 32]);
                ASSERT_TRUE(expected.has_value());
                ASSERT_EQ(tensor.bytes[2 * i] | (tensor.bytes[2 * i + 1] << 8), *expected) << tensor.name << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace corvane
