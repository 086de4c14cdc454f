// A block unit against a configuration that disagrees with it, one field at a time, and the engram
// table's assembly from its parts.
#include <gtest/gtest.h>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane {
namespace {

using namespace v41testing;

// Sets a block unit opened from the good artifact against a configuration with one thing changed,
// then builds engram parts in memory and has them assembled into one table. The configuration is
// loaded once, on first use, and shared as a const object, so a case that changes a field works on
// its own copy. Each outcome passes through v41Refusal, which turns a refusal into text, and the
// tests compare that text in full. The engram tests read no files: parts() fills in the entries
// that assembleEngram checks and sorts.
const DeepSeekV41Config& config() {
    static const DeepSeekV41Config loaded = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return loaded;
}

TEST(V41BlockConfiguration, EachMismatchIsRefusedWithItsText) {
    struct Case {
        const char* name;
        const char* unit;
        std::function<void(DeepSeekV41Config&)> change;
        std::string expected;
    };
    // The shapes in the texts follow from the changed field. The hc_attn_fn shapes fit m*(m+2)
    // rows by m*128 columns: 24x512 at m = 4, 15x384 at m = 3. The wq_b rows are 64 per head, so
    // 256 rows mean 4 heads and the changed 2 heads expect 128. An engram row has one scale byte
    // per 32 value bytes, hence 64+2 against 96+3.
    const std::vector<Case> cases = {
        {"expert count", "layers00", [](DeepSeekV41Config& c) { c.routedExpertCount = 16; },
         "experts: layers00 publishes 8 experts; the configuration says 16"},
        {"draft expert count", "mtp00", [](DeepSeekV41Config& c) { c.draftRoutedExpertCount = 8; },
         "experts: mtp00 publishes 4 experts; the configuration says 8"},
        {"no draft blocks", "mtp00", [](DeepSeekV41Config& c) { c.numberOfDraftLayers = 0; },
         "artifact: mtp00 is outside the 5 published blocks"},
        {"engram block dropped", "layers01",
         [](DeepSeekV41Config& c) {
             // The two lists are parallel: the row count at a position belongs to the layer ID at
             // the same position. Both have to shrink together, or 508 would no longer stand for
             // layer 3.
             c.engramLayerIDs = {3};
             c.engramRowCounts = {508};
         },
         "artifact: layers01 unexpectedly publishes FP8 tensor 'layers.1.engram.wkv.weight'"},
        {"engram block added", "layers02",
         [](DeepSeekV41Config& c) {
             // Layer 2 goes in the middle, so its row count does too. The 420 is never compared
             // with a table, because the refusal is for the missing tensor.
             c.engramLayerIDs = {1, 2, 3};
             c.engramRowCounts = {420, 420, 508};
         },
         "artifact: layers02 has no FP8 tensor 'layers.2.engram.wkv.weight'"},
        {"engram rows", "layers01",
         [](DeepSeekV41Config& c) {
             // Only the first count moves, by a single row, so layers01 is the block that
             // disagrees while the entry for layer 3 keeps its value.
             c.engramRowCounts = {421, 508};
         },
         "engram: layers01 engram table has 420 rows; the configuration says 421"},
        {"engram row width", "layers03", [](DeepSeekV41Config& c) { c.engramHeadDimension = 96; },
         "engram: layers03 engram rows are 64+2 bytes; the configuration says 96+3"},
        {"full at ratio two without the gate", "layers03", [](DeepSeekV41Config& c) { c.compressionRatios[3] = 2; },
         "artifact: layers03 has no plain tensor 'layers.3.attn.compressor.wgate.weight'"},
        {"window-only block publishing the indexer", "layers01",
         [](DeepSeekV41Config& c) { c.compressionRatios[1] = 0; },
         "artifact: layers01 unexpectedly publishes FP8 tensor 'layers.1.attn.indexer.wq_b.weight'"},
        {"reuse block publishing the indexer", "layers02",
         [](DeepSeekV41Config& c) {
             // Layer 2 is left out of the sources, which makes its published indexer tensor one
             // too many.
             c.indexSourceLayers = {1, 3};
         },
         "artifact: layers02 unexpectedly publishes FP8 tensor 'layers.2.attn.indexer.wq_b.weight'"},
        {"query rank", "layers00", [](DeepSeekV41Config& c) { c.queryLowRank = 96; },
         "artifact: layers.0.attn.wq_a.weight is 64x128, expected 96x128"},
        {"hyper-connections", "layers00", [](DeepSeekV41Config& c) { c.hyperConnectionMultiplicity = 3; },
         "artifact: layers.0.hc_attn_fn is F32[24, 512], expected F32[15, 384]"},
        {"heads", "layers00", [](DeepSeekV41Config& c) { c.numberOfAttentionHeads = 2; },
         "artifact: layers.0.attn.wq_b.weight is 256x64, expected 128x64"},
    };
    for (const Case& c : cases) {
        const auto unit = openBlock(goodArtifact(), c.unit);
        // A fresh copy for each case keeps one change from leaking into the next through the
        // shared configuration.
        DeepSeekV41Config changed = config();
        c.change(changed);
        EXPECT_EQ(v41Refusal([&] { unit->checkConfiguration(changed); }), c.expected) << c.name;
    }
}

TEST(V41BlockConfiguration, LookupsOfUnpublishedTensorsNameThem) {
    const auto unit = openBlock(goodArtifact(), "layers00");
    // Both lookups use names that the vocabulary knows but layers00 does not publish. The refusal
    // gives the full tensor name, with the prefix of this block, and says whether an FP8 or a
    // plain tensor was wanted.
    EXPECT_EQ(v41Refusal([&] { (void)unit->matrixRecord(DeepSeekV41BlockMatrix::indexerQueryUp); }),
              "artifact: layers00 has no FP8 tensor 'layers.0.attn.indexer.wq_b.weight'");
    EXPECT_EQ(v41Refusal([&] { (void)unit->plainRecord(DeepSeekV41BlockVector::draftNorm); }),
              "artifact: layers00 has no plain tensor 'layers.0.norm.weight'");
    EXPECT_EQ(unit->tensorName(DeepSeekV41BlockVector::attentionSink), "layers.0.attn.attn_sink");
}

// Engram parts as the manifest decoding keeps them, with headers of the given rows.
struct PartShape {
    std::int64_t index;
    std::uint64_t rowBase;
    std::uint64_t rows;
    // The defaults let a case give just index, row base and rows. Initialisation is positional, so
    // a case that changes the value width must also spell out the 200 table rows before it.
    std::uint64_t tableRows = 200;
    std::int64_t rowValueBytes = 64;
    const char* valueTensor = "layers.1.engram.table.weight";
};

// Keeps the order of the shapes as given, which lets a test hand over parts out of order.
std::vector<DeepSeekV41BlockArtifact::EngramPartEntry> parts(const std::vector<PartShape>& shapes) {
    std::vector<DeepSeekV41BlockArtifact::EngramPartEntry> list;
    for (const PartShape& shape : shapes) {
        DeepSeekV41BlockArtifact::EngramPartEntry part;
        part.file.sourceTensor = shape.valueTensor;
        part.file.sourceScaleTensor = "layers.1.engram.table.scale";
        part.layout.tableRows = shape.tableRows;
        part.layout.rowBase = shape.rowBase;
        part.layout.partRows = shape.rows;
        part.layout.rowValueBytes = shape.rowValueBytes;
        // Two scale bytes fit 64 value bytes in groups of 32. The number stays 2 when a case
        // narrows the row, so such a part differs from its neighbour in the value width alone.
        part.layout.rowScaleBytes = 2;
        part.layout.pageBytes = 4096;
        // 62 rows of 64+2 bytes take 4092 of the 4096 bytes in a page; a 63rd row would not fit.
        part.layout.rowsPerPage = 62;
        // Rounds up, so a partly filled last page counts: 100 rows give 161 / 62 = 2 pages, 200
        // rows give 261 / 62 = 4.
        part.layout.pageCount = (shape.rows + 61) / 62;
        part.layout.firstPageOffset = 16384;
        part.layout.scaleGroupSize = 32;
        part.layout.partIndex = shape.index;
        // The reference carries the part's own index, so it still tells the parts apart after
        // sorting.
        part.reference = "layers01/part" + std::to_string(shape.index);
        list.push_back(part);
    }
    return list;
}

TEST(V41EngramAssembly, RefusesBrokenPartSets) {
    struct Case {
        const char* name;
        std::vector<PartShape> shapes;
        std::string expected;
    };
    // Each set breaks one rule. In the row gap, part 1 covers 120..<200 and so ends exactly at the
    // table's end; only comparing its start with the previous end of 100 finds the missing 20
    // rows. In the last case a single part covers all 200 rows, which leaves the tensor name as
    // the only thing wrong.
    const Case cases[] = {
        {"indices 0 and 2", {{0, 0, 100}, {2, 100, 100}}, "engram: layers01 engram part indices are not 0..<2"},
        {"a row gap",
         {{0, 0, 100}, {1, 120, 80}},
         "engram: layers01 engram part 1 starts at row 120; the previous part ends at 100"},
        {"short cover", {{0, 0, 100}, {1, 100, 50}}, "engram: layers01 engram parts cover 150 of 200 rows"},
        {"two geometries",
         {{0, 0, 100}, {1, 100, 100, 200, 32}},
         "engram: layers01 engram parts do not share one table geometry"},
        {"two value tensors",
         {{0, 0, 100}, {1, 100, 100, 200, 64, "layers.1.engram.other"}},
         "engram: layers01 engram parts do not name exactly one value tensor and one scale tensor of this block"},
        {"another block's tensor",
         {{0, 0, 200, 200, 64, "layers.2.engram.table.weight"}},
         "engram: layers01 engram parts do not name exactly one value tensor and one scale tensor of this block"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v41Refusal([&] {
                      (void)DeepSeekV41BlockArtifact::assembleEngram(parts(c.shapes), "layers.1.", "layers01");
                  }),
                  c.expected)
            << c.name;
    }
}

TEST(V41EngramAssembly, SortsPartsByIndex) {
    // The part with index 1 comes first in the input, so the order checked below can only come
    // from sorting.
    const auto geometry =
        DeepSeekV41BlockArtifact::assembleEngram(parts({{1, 100, 100}, {0, 0, 100}}), "layers.1.", "layers01");
    // The lines below dereference the result, so the test has to stop here if it is empty.
    ASSERT_TRUE(geometry);
    ASSERT_EQ(geometry->parts.size(), 2u);
    EXPECT_EQ(geometry->parts[0].fileReference, "layers01/part0");
    EXPECT_EQ(geometry->parts[1].rowBase, 100u);
    // The scales follow the values of all 62 rows in a page, at byte 3968. Their 124 bytes then
    // end at 4092.
    EXPECT_EQ(geometry->scaleOffsetInPage, 64 * 62);
    // Part ranges are half-open: row 99 is the last of part 0, row 100 the first of part 1, and
    // row 200 lies past the table and gives a null pointer.
    EXPECT_EQ(geometry->partContainingRow(99)->partIndex, 0);
    EXPECT_EQ(geometry->partContainingRow(100)->partIndex, 1);
    EXPECT_EQ(geometry->partContainingRow(200), nullptr);
    // No parts at all is not a refusal but an empty result, as for a block without an engram
    // table.
    EXPECT_FALSE(DeepSeekV41BlockArtifact::assembleEngram({}, "layers.1.", "layers01"));
}

}  // namespace
}  // namespace corvane
