/*
 * Checks how a flagship layer manifest is loaded into streams: source identities, read regions,
 * file access, and the error for each kind of broken manifest. LayerFolder writes real container
 * and stream files and keeps a matching manifest in memory. A test edits that manifest, calls
 * write to put it on disk, and then loads it. Contradictions in content are expected as
 * TinyK3Error, malformed JSON fields as decoder errors, and a missing file as the opener's own
 * error. The last test loads a whole folder of manifests and checks their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>

#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/tests/TestContainers.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {
namespace {

using Layout = QuantizedTileContainer::Layout;

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Layout flagshipLoadWriteContainer(const std::string& path, std::int64_t rows, std::int64_t cols, std::int64_t tiles) {
    return testing::writeZeroContainer(path, rows, cols, tiles);
}

nlohmann::json unit(std::int64_t index, const std::string& tensor, const std::string& role, const std::string& dtype,
                    std::int64_t rowStart, std::int64_t rows, std::int64_t cols, std::uint64_t offset) {
    // A 1x4 F32 unit has a 16-byte payload and a 2x3 BF16 unit 12 bytes. The length stays at 16384
    // because ranges must be aligned to that size, so the payload fills only the start of its
    // range.
    const std::int64_t payload = rows * cols * (dtype == "F32" ? 4 : 2);
    return {{"index", index}, {"tensor", tensor}, {"role", role},     {"dtype", dtype},  {"row_start", rowStart},
            {"rows", rows},   {"cols", cols},     {"offset", offset}, {"length", 16384}, {"payload_length", payload}};
}

// A layer of two experts: w1 and w3 one 512-row band of 1024 inputs per expert, w2 two 512-row
// bands; a deterministic stream of three units, one tensor split into two bands listed out
// of row order.
class LayerFolder {
public:
    // The tile files have to exist before the manifest is built, because container() reads each
    // stride back from them.
    explicit LayerFolder(std::int64_t layer = 5) : layer_(layer) {
        flagshipLoadWriteContainer(folder_.file("w1.tile"), 512, 1024, 2);
        flagshipLoadWriteContainer(folder_.file("w2.tile"), 512, 1024, 4);
        flagshipLoadWriteContainer(folder_.file("w3.tile"), 512, 1024, 2);
        // Three units of 16384 bytes each make 49152. The declared bytes, the unit lengths and the
        // sums by role must all agree with this size.
        writeBytes(folder_.file("dense.bin"), std::vector<std::uint8_t>(49152, 0));
        // Slot 0 holds expert 1 and slot 1 holds expert 0, so confusing slots with experts shows
        // up in the tests. Unit 1 carries rows 2 and 3 of m.proj and unit 2 carries rows 0 and 1,
        // so the bands join up only after ordering by row. The attn role sums both bands to 32768.
        manifest_ = {
            {"layer", layer},
            {"experts", 2},
            {"slot_to_expert", {1, 0}},
            {"containers",
             {container("w1", 1, 2, 512, 1024), container("w2", 2, 4, 1024, 1024), container("w3", 1, 2, 512, 1024)}},
            {"deterministic",
             {{"file", "dense.bin"},
              {"bytes", 49152},
              {"units",
               {unit(0, "m.norm", "norm", "F32", 0, 1, 4, 0), unit(1, "m.proj", "attn", "BF16", 2, 2, 3, 16384),
                unit(2, "m.proj", "attn", "BF16", 0, 2, 3, 32768)}},
              {"bytes_by_role", {{"norm", 16384}, {"attn", 32768}}}}},
        };
    }

    nlohmann::json container(const std::string& projection, std::int64_t bands, std::int64_t tiles, std::int64_t out,
                             std::int64_t in) const {
        // The stride comes from the header of the written file, so the manifest agrees with it
        // without a fixed number here.
        const Layout layout = QuantizedTileContainer::open(folder_.file(projection + ".tile"));
        return {{"projection", projection},
                {"file", projection + ".tile"},
                {"tiles_per_expert", bands},
                {"tile_count", tiles},
                {"tile_stride", layout.tileStride},
                {"out_features_per_expert", out},
                {"in_features", in},
                {"experts_per_tile", 1}};
    }

    // Changes made through this reference reach the loader only after the next write().
    nlohmann::json& manifest() { return manifest_; }
    // The default name stays "layer05" even when a test changes the layer; the loader takes the
    // number from the manifest's "layer" key.
    std::string write(const std::string& name = "") {
        std::string path = folder_.file(name.empty() ? "layer05-manifest.json" : name);
        std::ofstream(path) << manifest_.dump();
        return path;
    }
    std::string file(const std::string& name) const { return folder_.file(name); }
    const std::string& path() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
    std::int64_t layer_;
    nlohmann::json manifest_;
};

// Null decode resources are enough here because the manifests loaded this way are uncoded.
FlagshipLayerStreams load(const std::string& path, std::optional<ModelFileAccess> access = std::nullopt) {
    return loadFlagshipLayerStreams(path, access, nullptr, TileDigestPolicy::verifyEveryLoad());
}

TEST(FlagshipLayerLoad, LoadsAnUncodedLayerWithItsSourceIdentitiesAndRegions) {
    LayerFolder folder;
    const std::string path = folder.write();
    const FlagshipLayerStreams layer = load(path);
    EXPECT_EQ(layer.layer, 5);
    EXPECT_EQ(layer.manifestPath, path);
    EXPECT_FALSE(layer.isCoded());
    // The identity is layer * 256 plus a small stream number: 5 * 256 = 1280, then 1 to 3 for w1
    // to w3 and 4 for the deterministic stream.
    EXPECT_EQ(layer.container(ExpertProjection::w1).sourceID, 1281u);
    EXPECT_EQ(layer.container(ExpertProjection::w2).sourceID, 1282u);
    EXPECT_EQ(layer.container(ExpertProjection::w3).sourceID, 1283u);
    EXPECT_EQ(layer.deterministic.sourceID, 1284u);
    EXPECT_EQ(layer.container(ExpertProjection::w2).path, folder.file("w2.tile"));
    // slot() inverts slot_to_expert: expert 1 was listed first, so its slot is 0.
    EXPECT_EQ(layer.slot(1), 0);
    EXPECT_EQ(layer.slot(0), 1);
    // The sum over the three projections: 1 band for w1, 2 for w2 and 1 for w3.
    EXPECT_EQ(layer.tilesPerExpert(), 4);

    const auto& w2 = layer.container(ExpertProjection::w2);
    const auto stride = static_cast<std::uint64_t>(w2.layout.tileStride);
    // The argument is a slot, not an expert id: slot 1 begins after the two bands of slot 0, at
    // tile 2, whereas expert 1 lies in slot 0.
    const RegionDescriptor expert = w2.expertRegion(1);
    // The top bit marks a region that spans a whole expert. Without it, slot 1 would share its
    // identity with the single tile 1.
    EXPECT_EQ(expert.identity, (RegionIdentity{1282, 1 + (std::uint64_t{1} << 63)}));
    EXPECT_EQ(expert.offset, w2.layout.firstTileOffset + 2 * stride);
    EXPECT_EQ(expert.length, static_cast<std::int64_t>(2 * stride));
    // Slot 1, band 1 is tile 1 * 2 + 1 = 3, and a single tile uses that number directly as its
    // region index.
    const RegionDescriptor band = w2.tileRegion(1, 1);
    EXPECT_EQ(band.identity, (RegionIdentity{1282, 3}));
    EXPECT_EQ(band.offset, w2.layout.firstTileOffset + 3 * stride);
    // w2 sets the maximum per expert because its two bands are read together, while w1 and w3 have
    // one band each.
    EXPECT_EQ(layer.maximumReadBytes(ExpertFetchGranularity::perExpert), 2 * stride);
    EXPECT_EQ(layer.maximumReadBytes(ExpertFetchGranularity::perTile),
              std::max<std::uint64_t>(stride, layer.container(ExpertProjection::w1).layout.tileStride));

    const auto& units = layer.deterministic.units;
    EXPECT_EQ(std::count_if(units.begin(), units.end(), [](const auto& unit) { return unit.role == "attn"; }), 2);
    EXPECT_EQ(
        std::count_if(units.begin(), units.end(), [](const auto& unit) { return unit.tensor.ends_with(".norm"); }), 1);
    // The region covers the full aligned length of 16384 bytes, not the 12-byte payload.
    EXPECT_EQ(layer.deterministic.region(layer.deterministic.units[1]), (RegionDescriptor{{1284, 1}, 16384, 16384}));
}

// With 2^56 - 1 the largest identity is 2^64 - 256 + 4, which still fits 64 bits. One layer more
// would make layer * 256 reach 2^64, and the LayerTooLarge case expects that to be refused.
TEST(FlagshipLayerLoad, TheLargestLayerStillFormsAnIdentity) {
    LayerFolder folder;
    const std::int64_t largest = (std::int64_t{1} << 56) - 1;
    folder.manifest()["layer"] = largest;
    const FlagshipLayerStreams layer = load(folder.write());
    EXPECT_EQ(layer.container(ExpertProjection::w3).sourceID, static_cast<std::uint64_t>(largest) * 256 + 3);
    EXPECT_EQ(layer.deterministic.sourceID, static_cast<std::uint64_t>(largest) * 256 + 4);
}

TEST(FlagshipLayerLoad, ADenseLayerHasNoContainers) {
    LayerFolder folder;
    // Expert count, slot list and containers are cleared together, since leaving any one of them
    // would contradict the others.
    folder.manifest()["experts"] = 0;
    folder.manifest()["slot_to_expert"] = nlohmann::json::array();
    folder.manifest()["containers"] = nlohmann::json::array();
    const FlagshipLayerStreams layer = load(folder.write());
    // With no container to read, the maximum is zero and not an error, while asking for a
    // particular container throws.
    EXPECT_EQ(layer.maximumReadBytes(ExpertFetchGranularity::perTile), 0u);
    try {
        (void)layer.container(ExpertProjection::w1);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "config.json cannot be used as a tiny-K3 configuration: layer 5 has no w1 container");
    }
}

TEST(FlagshipLayerLoad, AFileAccessReceivesTheFileTextUnchanged) {
    LayerFolder folder;
    const std::string path = folder.write();
    std::vector<std::string> opened;
    const std::string root = folder.path();
    // The callback joins the folder itself, so the loader must pass on the manifest's file text as
    // it stands.
    const ModelFileAccess access{ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity,
                                 [&](const std::string& file) {
                                     opened.push_back(file);
                                     return ModelFileAccess::defaultAccess().open(root + "/" + file);
                                 }};
    const FlagshipLayerStreams layer = load(path, access);
    // Each file is opened exactly once, containers first in manifest order and then the
    // deterministic stream. The manifest is not in the list, so it is read without going through
    // this access.
    EXPECT_EQ(opened, (std::vector<std::string>{"w1.tile", "w2.tile", "w3.tile", "dense.bin"}));
    EXPECT_EQ(layer.deterministic.path, "dense.bin");
    // The access is kept with the stream, so later reads can rely on the same identity assurance.
    EXPECT_EQ(layer.deterministic.fileAccess.identityAssurance,
              ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity);
}

// One broken copy of the manifest and the sentence it must be refused with.
struct Refusal {
    std::string name;
    // Runs on the manifest in memory before it is written; the container and stream files remain
    // valid.
    std::function<void(nlohmann::json&)> mutate;
    // MANIFEST and STRIDE are placeholders that the test fills in at run time.
    std::string message;  // after the configuration prefix
};

// Makes GoogleTest print the case name for a failing parameter instead of its bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// Returns a reference into the given manifest, so assignments and erasures through it change that
// manifest.
nlohmann::json& units(nlohmann::json& m) { return m["deterministic"]["units"]; }

// Where a mutation breaks several rules at once, the expected sentence also fixes which check is
// reported first. The table is a function-local static, so it is built once, on first use.
const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> table{
        {"UnknownFormatVersion",
         [](auto& m) {
             // The layer key is removed as well to show that the version is judged first;
             // otherwise the missing key would surface as a decoder error.
             m["format_version"] = 3;
             m.erase("layer");
         },
         "MANIFEST declares format_version 3; this reader knows 1 (uncoded) and 2 (coded, ADR-0025). Refused before "
         "reading a weight byte."},
        {"LayerTooLarge", [](auto& m) { m["layer"] = std::int64_t{1} << 56; },
         "manifest layer 72057594037927936 cannot form a stable source identity"},
        {"NegativeLayer", [](auto& m) { m["layer"] = -1; }, "manifest layer -1 cannot form a stable source identity"},
        {"NegativeExperts", [](auto& m) { m["experts"] = -2; }, "layer 5 declares -2 experts"},
        {"UnknownProjection", [](auto& m) { m["containers"][0]["projection"] = "w4"; }, "unknown projection 'w4'"},
        {"StackedExperts", [](auto& m) { m["containers"][1]["experts_per_tile"] = 2; },
         "layer 5 w2 packs 2 experts per tile. At flagship shape a tile holds a row band of ONE expert; a container "
         "that stacks experts belongs to the tiny adapter's loader, not this one."},
        {"ZeroStride", [](auto& m) { m["containers"][0]["tile_stride"] = 0; },
         "layer 5 w1 carries a non-positive container count, stride, or shape"},
        {"RepeatedProjection", [](auto& m) { m["containers"][2] = m["containers"][1]; },
         "layer 5 repeats the w2 container"},
        {"TwoContainers", [](auto& m) { m["containers"].erase(2); }, "layer 5 has 2 of 3 expert containers"},
        {"HeaderContradicts", [](auto& m) { m["containers"][0]["in_features"] = 32; },
         "w1.tile: header (2 tiles of 512x1024, stride STRIDE) contradicts the manifest (2 tiles, 1 bands of 512 rows, "
         "stride STRIDE)"},
        {"TilesNotExperts",
         [](auto& m) {
             // The slot list grows along with the expert count, so the slot check has nothing to
             // object to and the tile count, 2 against 1 x 3, is what fails.
             m["experts"] = 3;
             m["slot_to_expert"] = {0, 1, 2};
         },
         "w1.tile: 2 tiles is not 1 x 3 experts"},
        {"RepeatedSlot",
         [](auto& m) {
             // The list has the right length but names expert 1 twice and expert 0 never; the
             // ShortSlots case below covers a wrong length.
             m["slot_to_expert"] = {1, 1};
         },
         "slot_to_expert must list every id in 0..<2 exactly once"},
        {"ShortSlots", [](auto& m) { m["slot_to_expert"] = {1}; },
         "slot_to_expert must list every id in 0..<2 exactly once"},
        {"StreamShorterThanDeclared", [](auto& m) { m["deterministic"]["bytes"] = 65536; },
         "dense.bin is 49152, manifest declares 65536"},
        {"NoUnits", [](auto& m) { units(m) = nlohmann::json::array(); }, "layer 5 deterministic stream has no units"},
        {"NegativeRole", [](auto& m) { m["deterministic"]["bytes_by_role"]["norm"] = -1; },
         "layer 5 deterministic bytes_by_role contains a negative length"},
        {"RepeatedIndex", [](auto& m) { units(m)[1]["index"] = 0; },
         "layer 5 deterministic unit index 0 is negative or repeated"},
        {"UnknownDType", [](auto& m) { units(m)[0]["dtype"] = "F16"; },
         "layer 5 deterministic unit 0 has unsupported dtype F16"},
        {"ZeroPayload", [](auto& m) { units(m)[0]["payload_length"] = 0; },
         "layer 5 deterministic unit 0 has length 16384 and payload_length 0; both must be positive and payload must "
         "fit the range"},
        {"Unaligned",
         [](auto& m) {
             // The payload of 16 bytes matches the 1x4 F32 shape and fits into 100, and the offset
             // 0 is aligned, so the length is the part that breaks alignment.
             units(m)[0]["length"] = 100;
             units(m)[0]["payload_length"] = 16;
         },
         "layer 5 deterministic unit 0 range 0 +100 is not 16384-byte aligned"},
        {"PayloadShape", [](auto& m) { units(m)[1]["payload_length"] = 24; },
         "layer 5 deterministic unit 1 shape 2x3 BF16 does not fit its 24-byte payload"},
        {"GapInIndexes", [](auto& m) { units(m)[2]["index"] = 7; },
         "layer 5 deterministic unit indexes must be exactly 0..<3"},
        {"LengthsShort",
         [](auto& m) {
             // Two units remain and cover 32768 of the 49152 bytes. Moving the remaining m.proj
             // band to row 0 avoids a row gap. The attn total no longer matches either, so the
             // case also shows that the overall length is checked before the roles.
             units(m).erase(2);
             units(m)[1]["row_start"] = 0;
         },
         "layer 5 deterministic unit lengths do not account for the declared 49152 bytes"},
        {"Overlap",
         [](auto& m) {
             // Lengths of 32768 and 16384 still add up to 49152, so the total passes. Unit 0 now
             // covers 0 to 32768 and unit 1 starts at 16384, inside it.
             units(m).erase(2);
             units(m)[0]["length"] = 32768;
             units(m)[1]["offset"] = 16384;
             units(m)[1]["row_start"] = 0;
         },
         "layer 5 deterministic unit 1 range overlaps unit 0"},
        {"RolesDisagree", [](auto& m) { m["deterministic"]["bytes_by_role"]["attn"] = 16384; },
         "layer 5 deterministic bytes_by_role does not match its unit ranges"},
        {"RowGap", [](auto& m) { units(m)[1]["row_start"] = 3; },
         "layer 5 tensor m.proj band 1 starts at row 3, expected 2"},
        {"EscapingPath", [](auto& m) { m["deterministic"]["file"] = "../dense.bin"; },
         "MANIFEST names ../dense.bin, which is not a plain path below its folder"},
    };
    return table;
}

class FlagshipLayerRefusal : public ::testing::TestWithParam<Refusal> {};

// Besides the sentence, this checks that a refusal leaves no file open, including refusals raised
// after containers have been opened.
TEST_P(FlagshipLayerRefusal, RefusesWithItsSentenceAndClosesEveryDescriptor) {
    LayerFolder folder;
    GetParam().mutate(folder.manifest());
    const std::string path = folder.write();
    std::string expected = GetParam().message;
    if (const auto at = expected.find("MANIFEST"); at != std::string::npos) expected.replace(at, 8, path);
    // The stride is taken from the file header at run time, so the expected text does not depend
    // on a fixed value.
    const std::string stride = std::to_string(QuantizedTileContainer::open(folder.file("w1.tile")).tileStride);
    // The header sentence contains the placeholder twice, so replacement repeats until none is
    // left. It ends because the inserted text consists of digits.
    for (auto at = expected.find("STRIDE"); at != std::string::npos; at = expected.find("STRIDE"))
        expected.replace(at, 6, stride);
    // Counted after the manifest is written and the header read, so the difference comes from the
    // load alone.
    const std::size_t before = testing::openDescriptorCount();
    try {
        (void)load(path);
        FAIL() << "loaded";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), "config.json cannot be used as a tiny-K3 configuration: " + expected);
    }
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Manifest, FlagshipLayerRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

// Neither value may be wrapped or rounded into an offset. -16384 is a multiple of 16384, so an
// alignment check alone would not catch it. The failure has its own error type, distinct from the
// strict reader's and from the configuration refusal.
TEST(FlagshipLayerLoad, AnOffsetThatIsNotAnUnsignedIntegerFailsDecoding) {
    for (const nlohmann::json& offset : {nlohmann::json(-16384), nlohmann::json(1.5)}) {
        // A new folder for each value keeps one broken offset from affecting the next round.
        LayerFolder folder;
        units(folder.manifest())[0]["offset"] = offset;
        try {
            (void)load(folder.write());
            FAIL();
        } catch (const ManifestDecodeError& error) {
            EXPECT_EQ(std::string(error.what()), "offset must be nonnegative and fit UInt64");
        }
    }
}

// A manifest that is not JSON of the manifest's form, and the decoder's error (the key's path).
struct DecodeFailure {
    std::string name;
    std::function<void(nlohmann::json&)> mutate;
    // Holds the kind of failure together with the JSON path, and for a wrong type also the
    // expected type name.
    StrictReadError::Case expected;
};

// Gives GoogleTest a readable name for this parameter type too.
void PrintTo(const DecodeFailure& failure, std::ostream* out) { *out << failure.name; }

class FlagshipLayerDecodeFailure : public ::testing::TestWithParam<DecodeFailure> {};

TEST_P(FlagshipLayerDecodeFailure, FailsWithTheDecoderError) {
    LayerFolder folder;
    GetParam().mutate(folder.manifest());
    const std::string path = folder.write();
    // All cases receive decode resources, although only the coded one declares a coding block; the
    // error expected in each is about the manifest's form.
    const CodedDecodeResources resources{CodedStagingBudget{1, 1, 1}, QoSClass::utility};
    try {
        (void)loadFlagshipLayerStreams(path, std::nullopt, &resources, TileDigestPolicy::verifyEveryLoad());
        FAIL() << "loaded";
    } catch (const StrictReadError& error) {
        // Comparing the whole case means that a right kind of error at a wrong path still fails
        // the test.
        EXPECT_EQ(error.errorCase(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Manifest, FlagshipLayerDecodeFailure,
    ::testing::ValuesIn(std::vector<DecodeFailure>{
        {"MissingTileCount", [](auto& m) { m["containers"][0].erase("tile_count"); },
         StrictReadError::Missing{"$.containers[0].tile_count"}},
        {"MissingExperts", [](auto& m) { m.erase("experts"); }, StrictReadError::Missing{"$.experts"}},
        {"LayerAsText", [](auto& m) { m["layer"] = "5"; }, StrictReadError::WrongType{"$.layer", "integer"}},
        {"UnitsAsObject", [](auto& m) { units(m) = nlohmann::json::object(); },
         StrictReadError::WrongType{"$.deterministic.units", "array"}},
        {"CodedWithOnlyTheUncodedStream",
         [](auto& m) {
             // Version 2 makes the loader look for the deterministic_coded key, and the
             // "deterministic" entry that is still present must not be accepted in its place.
             m["format_version"] = 2;
             m["coding"] = {{"codec", "zstd-frames"},
                            {"magic", "CRVNCOD1"},
                            {"version", 1},
                            {"chunk_bytes", 131072},
                            {"alignment", 16384}};
             // Turning the layer into a dense one removes the uncoded containers, leaving the
             // absent stream as the fault to report.
             m["containers"] = nlohmann::json::array();
             m["experts"] = 0;
             m["slot_to_expert"] = nlohmann::json::array();
         },
         StrictReadError::Missing{"$.deterministic_coded"}},
    }),
    [](const auto& info) { return info.param.name; });

// The opener's error must arrive unwrapped, with the operation, the path joined to the manifest's
// folder and ENOENT, and not as a configuration refusal.
TEST(FlagshipLayerLoad, AMissingContainerFileFailsWithTheOpenerError) {
    LayerFolder folder;
    folder.manifest()["containers"][0]["file"] = "absent.tile";
    try {
        (void)load(folder.write());
        FAIL();
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error.errorCase(),
                  StorageCoreError::Case(StorageCoreError::Posix{"open", folder.file("absent.tile"), ENOENT}));
    }
}

TEST(LoadLayerManifests, OrdersByLayerAndRefusesAnEmptyFolder) {
    LayerFolder folder;
    // Layer 10 is written first and its file name sorts before "layer9b", so neither creation
    // order nor name order alone would give the expected result.
    folder.manifest()["layer"] = 10;
    folder.write("layer10-manifest.json");
    folder.manifest()["layer"] = 9;
    folder.write("layer09-manifest.json");
    // This second manifest also declares layer 9. The tie is settled by path, "layer09" before
    // "layer9b", and the duplicate is kept, not refused.
    folder.write("layer9b-manifest.json");
    const auto layers = PublishedArtifactLayout::loadLayerManifests(folder.path(), std::nullopt, nullptr,
                                                                    TileDigestPolicy::verifyEveryLoad());
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].layer, 9);
    EXPECT_EQ(layers[0].manifestPath, folder.file("layer09-manifest.json"));
    EXPECT_EQ(layers[1].manifestPath, folder.file("layer9b-manifest.json"));
    EXPECT_EQ(layers[2].layer, 10);

    TemporaryFolder empty;
    // A plain manifest.json does not count as a layer manifest here, so the folder is treated as
    // empty.
    std::ofstream(empty.file("manifest.json")) << "{}";
    try {
        (void)PublishedArtifactLayout::loadLayerManifests(empty.path(), std::nullopt, nullptr,
                                                          TileDigestPolicy::verifyEveryLoad());
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "config.json cannot be used as a tiny-K3 configuration: no layer manifest in " + empty.path());
    }
}

}  // namespace
}  // namespace corvane
