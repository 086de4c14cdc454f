// Every unit of the seeded artifact opens, passes the configuration check, and every tensor,
// expert placement and engram row read from it equals the bytes the generator wrote.
#include <gtest/gtest.h>

#include <set>

#include <cstring>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using v41generator::PlannedUnit;

// The configuration is read from the artifact's directory on the first call and kept in a
// function-local static, so later calls return the same object and the reference stays valid until
// the process ends.
const DeepSeekV41Config& goodConfig() {
    static const DeepSeekV41Config config = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return config;
}

// Reads the whole file and copies out the bytes offset..<offset + length. Nothing is clamped here,
// so the range must lie inside the file.
std::vector<std::uint8_t> fileRange(const std::filesystem::path& path, std::uint64_t offset, std::int64_t length) {
    const std::string text = fileText(path);
    // The braces hold two iterators, which do not convert to bytes, so the vector's range
    // constructor is chosen and not its list of elements.
    return {text.begin() + static_cast<std::ptrdiff_t>(offset),
            text.begin() + static_cast<std::ptrdiff_t>(offset + static_cast<std::uint64_t>(length))};
}

TEST(V41BlockUnit, EveryBlockUnitOpensAndMatchesTheConfiguration) {
    for (const PlannedUnit& planned : goodPlan().units) {
        // The global unit opens through DeepSeekV41GlobalArtifact and has tests of its own; the
        // loops here cover the block units.
        if (planned.id == "global00") continue;
        // Counted before the unit exists and compared while it is still alive, so a descriptor the
        // open unit kept would show as a difference, not only one lost on the way.
        const int before = openDescriptorCount();
        const auto unit = openBlock(goodArtifact(), planned.id);
        EXPECT_EQ(openDescriptorCount(), before) << planned.id;
        EXPECT_NO_THROW(unit->checkConfiguration(goodConfig())) << planned.id;
        EXPECT_EQ(unit->expertOrder(), planned.expertOrder);
        EXPECT_EQ(unit->engram().has_value(), planned.engram.has_value()) << planned.id;
        // Counts the entries of the unit's folder and takes one off for the manifest, which does
        // not list itself. A stray file in the folder would therefore fail this check as surely as
        // a missing one.
        EXPECT_EQ(unit->manifestFileCount(), static_cast<std::int64_t>(std::distance(
                                                 std::filesystem::directory_iterator(goodArtifact() / planned.id),
                                                 std::filesystem::directory_iterator())) -
                                                 1);
    }
}

// Five layers stand for five attention modes, and the tensors a unit publishes tell them apart.
// Ratio two has a compressor gate where ratio one has only the norm; the reindexing layer has the
// indexer's query matrix but no indexer key; the reusing layer and the window layer have no query
// matrix.
TEST(V41BlockUnit, AttentionModesPublishTheirTensors) {
    const auto window = openBlock(goodArtifact(), "layers00");
    const auto fullRatioTwo = openBlock(goodArtifact(), "layers01");
    const auto reindex = openBlock(goodArtifact(), "layers02");
    const auto fullRatioOne = openBlock(goodArtifact(), "layers03");
    const auto reuse = openBlock(goodArtifact(), "layers04");
    EXPECT_FALSE(window->publishesMatrix(DeepSeekV41BlockMatrix::indexerQueryUp));
    EXPECT_TRUE(fullRatioTwo->publishesVector(DeepSeekV41BlockVector::compressorGate));
    EXPECT_FALSE(fullRatioOne->publishesVector(DeepSeekV41BlockVector::compressorGate));
    EXPECT_TRUE(fullRatioOne->publishesVector(DeepSeekV41BlockVector::compressorNorm));
    EXPECT_TRUE(reindex->publishesMatrix(DeepSeekV41BlockMatrix::indexerQueryUp));
    EXPECT_FALSE(reindex->publishesVector(DeepSeekV41BlockVector::indexerKey));
    EXPECT_FALSE(reuse->publishesMatrix(DeepSeekV41BlockMatrix::indexerQueryUp));
    EXPECT_TRUE(fullRatioTwo->engram().has_value());
    EXPECT_TRUE(fullRatioOne->engram().has_value());
    const auto draft = openBlock(goodArtifact(), "mtp00");
    EXPECT_TRUE(draft->publishesMatrix(DeepSeekV41BlockMatrix::draftMainProjection));
    EXPECT_TRUE(draft->publishesVector(DeepSeekV41BlockVector::draftConfidence));
    EXPECT_EQ(draft->family(), DeepSeekV41BlockFamily::draft);
}

TEST(V41BlockUnit, FP8MatricesEqualTheGeneratedCodes) {
    for (const char* id : {"layers01", "mtp00"}) {
        const auto unit = openBlock(goodArtifact(), id);
        const PlannedUnit& planned = goodPlan().unit(id);
        for (const v41generator::PlannedMatrix& matrix : planned.matrices) {
            // Both settings of the flag must yield the same packed bytes, so checking a matrix
            // while it is read may not alter what the caller receives.
            for (const bool verify : {false, true}) {
                const BlockFP8Weights weights = unit->fp8Matrix(matrix.matrix, verify);
                EXPECT_EQ(arrayBytes(weights.packed()), matrix.packed) << matrix.name;
                // Rows of the stored matrix are the output features and columns the input
                // features. A swap of the two would leave the byte comparison above untouched, so
                // the shape is checked apart.
                EXPECT_EQ(weights.outFeatures(), matrix.rows);
                EXPECT_EQ(weights.inFeatures(), matrix.cols);
            }
        }
    }
}

TEST(V41BlockUnit, PlainTensorsEqualTheGeneratedBytes) {
    for (const PlannedUnit& planned : goodPlan().units) {
        if (planned.id == "global00") continue;
        const auto unit = openBlock(goodArtifact(), planned.id);
        for (const v41generator::PlannedBlob& blob : planned.blobs) {
            for (const v41generator::PlannedPlain& tensor : blob.tensors) {
                // The planned name is the full one, such as layers.4.attn.attn_sink. What is left
                // after the unit's prefix must be a raw value of the vector enum, which is how a
                // name from the generator finds its tensor in the unit.
                const auto vector = blockVectorFromRawValue(tensor.name.substr(unit->tensorPrefix().size()));
                // Fatal on purpose: the optional is dereferenced on the next line.
                ASSERT_TRUE(vector) << tensor.name;
                const tensor::array array = unit->plainTensor(*vector);
                EXPECT_EQ(arrayBytes(array), tensor.bytes) << tensor.name;
                // Equal bytes do not prove an equal type, so the type is compared too. A planned
                // tensor that is not float32 is expected as bfloat16.
                EXPECT_EQ(array.dtype(),
                          tensor.dtype == DeepSeekV41PlainDType::float32 ? tensor::float32 : tensor::bfloat16);
            }
        }
    }
}

// Takes the placements at their word: the bytes are fetched straight from the named file at the
// offsets given, without the unit's own reading code, and compared with what the generator planned
// for that expert.
TEST(V41BlockUnit, ExpertPlacementsLocateTheGeneratedExperts) {
    const auto unit = openBlock(goodArtifact(), "layers02");
    const PlannedUnit& planned = goodPlan().unit("layers02");
    for (const v41generator::PlannedExperts& projection : planned.experts) {
        for (std::int64_t expert = 0; expert < unit->expertCount(); ++expert) {
            const DeepSeekV41ExpertPlacement placement = unit->placement(expert, projection.projection);
            const std::filesystem::path file = goodArtifact() / placement.fileReference;
            // Offsets in a placement have two levels. The tile's offset counts from the start of
            // the file, and the packed and scale offsets count from the start of the tile, so the
            // two must be added.
            EXPECT_EQ(fileRange(file, placement.tileOffset + static_cast<std::uint64_t>(placement.packedOffsetInTile),
                                placement.packedBytes),
                      projection.packed(expert));
            EXPECT_EQ(fileRange(file, placement.tileOffset + static_cast<std::uint64_t>(placement.scaleOffsetInTile),
                                placement.scaleBytes),
                      projection.scales(expert));
            // The tile and half depend on the expert alone, not on the projection: the one answer
            // here has to match the placement in each projection of the outer loop.
            const auto tileAndHalf = unit->tileAndHalf(expert);
            EXPECT_EQ(tileAndHalf, std::make_pair(placement.tile, placement.half));
        }
    }
}

TEST(V41BlockUnit, ExpertPairPlacementOfSlotFive) {
    const auto unit = openBlock(goodArtifact(), "layers00");
    // The expert order maps a slot to an expert, so this is the expert stored in slot 5, whatever
    // its number is. Placements are asked for by expert, not by slot.
    const std::int64_t expert = unit->expertOrder()[5];
    const DeepSeekV41ExpertPlacement placement = unit->placement(expert, DeepSeekV41ExpertProjection::gate);
    const auto& layout = unit->expertRecord(DeepSeekV41ExpertProjection::gate).layout;
    // Two experts share a tile, so slot 5 falls in tile 5 / 2 = 2, and the remainder 1 makes it
    // the second half.
    EXPECT_EQ(placement.tile, 2);
    EXPECT_EQ(placement.half, 1);
    // The first half's codes fill the start of the tile, so the second half begins after exactly
    // one expert's packed bytes.
    EXPECT_EQ(placement.packedOffsetInTile, placement.packedBytes);
    // The scales are laid out the same way in a region of their own: the region's start, then one
    // expert's scales to skip for half 1.
    EXPECT_EQ(placement.scaleOffsetInTile, layout.scaleOffsetInTile + placement.scaleBytes);
    // Tiles follow each other at a fixed stride, so tile 2 starts two strides after the first
    // tile.
    EXPECT_EQ(placement.tileOffset, layout.firstTileOffset + 2 * static_cast<std::uint64_t>(layout.tileStride));
    EXPECT_EQ(placement.rows, 2048);
    EXPECT_EQ(placement.columns, 128);
    EXPECT_EQ(placement.scaleGroupSize, 32);
    // With eight experts the valid numbers are 0 to 7, so 8 is the first one past the end. The
    // refusal names both the range and the unit.
    EXPECT_EQ(v41Refusal([&] { (void)unit->placement(8, DeepSeekV41ExpertProjection::up); }),
              "experts: expert 8 is outside 0..<8 in layers00");
    // A negative expert gets the same text from the other entry point, so both lookups keep the
    // same bounds.
    EXPECT_EQ(v41Refusal([&] { (void)unit->tileAndHalf(-1); }), "experts: expert -1 is outside 0..<8 in layers00");
}

TEST(V41BlockUnit, EngramRowsEqualTheGeneratedRows) {
    for (const char* id : {"layers01", "layers03"}) {
        const auto unit = openBlock(goodArtifact(), id);
        const v41generator::PlannedEngram& table = *goodPlan().unit(id).engram;
        // The table is dereferenced below, so a unit without one has to end the test here.
        ASSERT_TRUE(unit->engram());
        EXPECT_EQ(unit->engram()->parts.size(), static_cast<std::size_t>(table.partCount));
        std::vector<std::uint64_t> rows;
        // Every seventh row from row 0, with the last row added below because the stride need not
        // land on it.
        for (std::uint64_t row = 0; row < table.tableRows; row += 7) rows.push_back(row);
        rows.push_back(table.tableRows - 1);
        rows.push_back(0);  // repeated: one entry per request
        const auto read = unit->engramRows(rows);
        // Results come back one for each request and in request order, duplicates included. The
        // loop indexes both vectors together, so a difference in size must stop the test first.
        ASSERT_EQ(read.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto rvb = static_cast<std::size_t>(table.rowValueBytes);
            const auto rsb = static_cast<std::size_t>(table.rowScaleBytes);
            const auto at = static_cast<std::size_t>(rows[i]);
            EXPECT_EQ(read[i].row, rows[i]);
            // Values and scales lie in two separate planned tables with row widths of their own.
            // Row r covers r * width ..< (r + 1) * width in each.
            EXPECT_EQ(read[i].values, std::vector<std::uint8_t>(table.values.begin() + at * rvb,
                                                                table.values.begin() + (at + 1) * rvb));
            EXPECT_EQ(read[i].scales, std::vector<std::uint8_t>(table.scales.begin() + at * rsb,
                                                                table.scales.begin() + (at + 1) * rsb));
        }
        // An empty request is valid on a unit that has a table and gives an empty result.
        EXPECT_TRUE(unit->engramRows({}).empty());
        // The row count itself is the first row outside the table, as rows count from 0.
        EXPECT_EQ(v41Refusal([&] { (void)unit->engramRow(table.tableRows); }),
                  "engram: row " + std::to_string(table.tableRows) + " is outside the " +
                      std::to_string(table.tableRows) + "-row table of " + id);
    }
    const auto plain = openBlock(goodArtifact(), "layers00");
    // Without a table even an empty request is refused, so the table's presence is checked before
    // the rows are looked at.
    EXPECT_EQ(v41Refusal([&] { (void)plain->engramRows({}); }), "engram: layers00 publishes no engram table");
}

TEST(V41BlockUnit, StagedTensorsAreReadOnce) {
    const auto unit = openBlock(goodArtifact(), "layers04");
    // Stages the dense tensors ahead of use and returns an amount that must not be zero. The
    // checks below follow single tensors from staged to taken.
    const std::uint64_t staged = unit->stageDense();
    EXPECT_GT(staged, 0u);
    EXPECT_TRUE(unit->hasStaged(DeepSeekV41BlockMatrix::attentionKeyValue));
    EXPECT_TRUE(unit->hasStaged(DeepSeekV41BlockVector::attentionSink));
    const auto* planned = goodPlan().unit("layers04").matrix(DeepSeekV41BlockMatrix::attentionKeyValue);
    // The first read takes the staged copy, which the next line finds gone. The read after that
    // has no staged copy to use and must still return the same bytes.
    EXPECT_EQ(arrayBytes(unit->fp8Matrix(DeepSeekV41BlockMatrix::attentionKeyValue, false).packed()), planned->packed);
    EXPECT_FALSE(unit->hasStaged(DeepSeekV41BlockMatrix::attentionKeyValue));
    EXPECT_EQ(arrayBytes(unit->fp8Matrix(DeepSeekV41BlockMatrix::attentionKeyValue, false).packed()), planned->packed);
    EXPECT_EQ(arrayBytes(unit->plainTensor(DeepSeekV41BlockVector::attentionSink)),
              goodPlan().unit("layers04").plain("layers.4.attn.attn_sink")->bytes);
    // Vectors follow the same rule as matrices: taking one ends its staging.
    EXPECT_FALSE(unit->hasStaged(DeepSeekV41BlockVector::attentionSink));
    // This test has not taken the query matrix, so only dropping the rest can account for its
    // absence below.
    unit->unstageAll();
    EXPECT_FALSE(unit->hasStaged(DeepSeekV41BlockMatrix::attentionQueryDown));
}

// Adds up the unit's own records and compares the sums with the three totals it reports.
TEST(V41BlockUnit, ByteAccountingCountsFilesAndResidentBytes) {
    const auto unit = openBlock(goodArtifact(), "layers00");
    std::uint64_t read = 0, resident = 0;
    std::int64_t largest = 0;
    for (const auto& entry : unit->matrices()) {
        read += entry.second.bytes;
        const auto& g = entry.second.layout.geometry;
        // Once in memory a matrix costs a byte for each code and a byte for each group of 32
        // columns in a row. For 2048 rows of 128 columns that is 262144 + 2048 * 4 = 270336 bytes.
        resident += static_cast<std::uint64_t>(g.rows * g.cols + g.rows * (g.cols / 32));
        // The expansion figure is the largest of any one matrix, not a sum over them.
        largest = std::max(largest, g.rows * (g.cols / 32));
    }
    for (const auto& entry : unit->plain()) {
        read += entry.second.bytes;
        // A plain tensor counts the same in both totals: what is read is what stays in memory.
        resident += entry.second.bytes;
    }
    EXPECT_EQ(unit->denseReadBytes(), read);
    EXPECT_EQ(unit->denseResidentBytes(), resident);
    EXPECT_EQ(unit->largestScaleExpansionBytes(), largest);
    EXPECT_GT(unit->denseReadBytes(), unit->denseResidentBytes() - unit->plain().size() * 0);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace v41testing;

// Counts what a unit books to its decode profile.
class CountingProfile final : public DeepSeekV41DecodeProfile {
public:
    // The test looks only at dense reads, so the other two bookings are accepted and dropped.
    void addStaged(std::uint64_t, std::uint64_t) override {}
    void record(std::string_view, std::uint64_t) override {}
    void recordDensePread(std::int64_t bytes, std::uint64_t) override {
        ++reads;
        // The parameter hides the member of the same name, so the member needs this-> to be
        // reached.
        this->bytes += bytes;
    }
    // Plain integers without a lock: bookings to one profile must not overlap in time.
    std::int64_t reads = 0;
    std::int64_t bytes = 0;
};

TEST(V41BlockUnitReads, DenseReadsAreBookedToTheProfileAndStopAtTheCheck) {
    const auto unit = openBlock(goodArtifact(), "layers00");
    auto profile = std::make_shared<CountingProfile>();
    // The profile is attached after the unit has opened, so the counts below hold just the two
    // reads that follow.
    unit->setProfile(profile);
    (void)unit->plainTensor(DeepSeekV41BlockVector::feedForwardNorm);
    (void)unit->fp8Matrix(DeepSeekV41BlockMatrix::attentionKeyValue, false);
    EXPECT_EQ(profile->reads, 2);
    // The vector accounts for 256 bytes. The matrix is booked at its whole tile stride, which is
    // what goes over the file, and not at the size of its codes.
    EXPECT_EQ(profile->bytes, 256 + unit->matrixRecord(DeepSeekV41BlockMatrix::attentionKeyValue).layout.tileStride);
    // Not derived from std::exception, so it is caught here only if the unit lets the check's own
    // exception through unchanged.
    struct Cancelled {};
    // Throws on its first call. The reads take the check by pointer, so it must outlive the calls
    // below.
    const DeepSeekV41BlockArtifact::CancellationCheck cancel = [] { throw Cancelled{}; };
    const int before = openDescriptorCount();
    EXPECT_THROW((void)unit->plainTensor(DeepSeekV41BlockVector::attentionNorm, &cancel), Cancelled);
    EXPECT_THROW((void)unit->fp8Matrix(DeepSeekV41BlockMatrix::attentionQueryUp, false, nullptr, &cancel), Cancelled);
    EXPECT_THROW((void)unit->stageDense(&cancel), Cancelled);
    // A staging that was cancelled leaves this matrix unstaged, so a later read cannot take a
    // half-filled copy of it.
    EXPECT_FALSE(unit->hasStaged(DeepSeekV41BlockMatrix::attentionQueryUp));
    EXPECT_EQ(openDescriptorCount(), before);
}

// The dense reads: every FP8 tile a read of its own, the plain tensors of a file joined into few
// reads that cover each tensor where its record says; staged reads serve the tensors without new
// requests, and each staged tensor is taken once.
TEST(V41BlockUnitReads, DenseReadsAreJoinedPerFileAndStagedReadsServeTheTensors) {
    const auto unit = openBlock(goodArtifact(), "layers04");
    const DeepSeekV41BlockArtifact::DenseReads& plan = unit->denseReads();
    EXPECT_EQ(plan.matrices.size(), unit->matrices().size());
    EXPECT_EQ(plan.vectors.size(), unit->plain().size());
    // A set, because several tensors name the same file and the count of distinct files is what
    // the number of joined reads is compared with.
    std::set<std::string> plainFiles;
    for (const auto& [vector, record] : unit->plain()) {
        plainFiles.insert(record.reference);
        const auto& place = plan.vectors.at(vector);
        const DeepSeekV41UnitReads::Range& read = plan.reads.at(place.read);
        EXPECT_EQ(read.reference, record.reference);
        // The place inside the joined read and the read's own offset must add up to the offset in
        // the record. With the length check below, the tensor lies wholly inside its read.
        EXPECT_EQ(read.offset + place.offsetInRead, record.offset);
        EXPECT_LE(place.offsetInRead + record.bytes, read.length);
    }
    // Each matrix has one read, and all the plain tensors of one file share one.
    EXPECT_EQ(plan.reads.size(), unit->matrices().size() + plainFiles.size()) << "one read a file of plain tensors";
    (void)unit->stageDense();
    // Taken after staging, so it is both the cost of staging, one request for each planned read,
    // and the baseline for the comparison at the end.
    const std::uint64_t requests = unit->reads()->pipeline()->counters().requests();
    EXPECT_EQ(requests, plan.reads.size());
    const auto* planned = goodPlan().unit("layers04").matrix(DeepSeekV41BlockMatrix::attentionQueryDown);
    EXPECT_EQ(arrayBytes(unit->fp8Matrix(DeepSeekV41BlockMatrix::attentionQueryDown, true).packed()), planned->packed);
    // Each vector is asked for once. A staged tensor is gone after it is taken, so asking twice
    // would need a read beyond the baseline.
    for (const auto& [vector, record] : unit->plain()) {
        EXPECT_EQ(arrayBytes(unit->plainTensor(vector)), goodPlan().unit("layers04").plain(record.tensor)->bytes)
            << record.tensor;
    }
    EXPECT_EQ(unit->reads()->pipeline()->counters().requests(), requests) << "the staged reads served every tensor";
    // Most matrices are still staged here, as the test took only one of them.
    unit->unstageAll();
}

TEST(V41BlockUnitReads, OneExpertPerTile) {
    const v41generator::V41TinyPlan plan = v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::unit, 4, 1});
    // Declared before the unit that reads from it, so it is destroyed after the unit.
    const TemporaryFolder scratch("v41-single-");
    const std::filesystem::path root = scratch.path();
    (void)v41generator::writeV41TinyUnit(plan, "layers04", root);
    const auto unit =
        DeepSeekV41BlockArtifact::openManifestData(manifestText(root, "layers04"), "layers04", rootedAccess(root));
    const v41generator::PlannedExperts& up = *plan.unit("layers04").projection(DeepSeekV41ExpertProjection::up);
    for (std::int64_t expert = 0; expert < unit->expertCount(); ++expert) {
        const DeepSeekV41ExpertPlacement placement = unit->placement(expert, DeepSeekV41ExpertProjection::up);
        // With one expert to a tile there is no second half, and the tile number is the slot
        // itself: slot 5 is in tile 5 here, where the paired layout puts it in tile 2.
        EXPECT_EQ(placement.half, 0);
        EXPECT_EQ(placement.tile, unit->expertSlots().at(expert));
        const std::string file = fileText(root / placement.fileReference);
        // No packed offset is added: a tile's only expert has its codes at the very start.
        EXPECT_EQ(std::vector<std::uint8_t>(
                      file.begin() + static_cast<std::ptrdiff_t>(placement.tileOffset),
                      file.begin() + static_cast<std::ptrdiff_t>(placement.tileOffset) + placement.packedBytes),
                  up.packed(expert));
    }
    // Eight tiles for eight experts; pairs would fill four.
    EXPECT_EQ(unit->expertTileCount(DeepSeekV41ExpertProjection::up), 8);
}

// Engram pages go in rounds the arena's engram term holds: with granules so large that each read
// is a round of its own, the rows and the held table are those read in one round, and no two
// rounds are ever held at once.
TEST(V41BlockUnitReads, EngramPagesReadInRoundsAreTheRowsReadAtOnce) {
    const auto unit = openBlock(goodArtifact(), "layers01");
    // A row of every other page, so that no two pages join into one read.
    std::vector<std::uint64_t> rows;
    std::uint64_t pages = 0;
    for (const DeepSeekV41EngramGeometry::Part& part : unit->engram()->parts) {
        for (std::uint64_t page = 0; page < part.layout.pageCount; page += 2, ++pages) {
            // The second row of each chosen page: the part's first row, then whole pages, then
            // one. Page 2 of a part gives rowBase + 2 * rowsPerPage + 1.
            rows.push_back(part.rowBase + page * static_cast<std::uint64_t>(part.layout.rowsPerPage) + 1);
        }
    }
    // A repeated row asks for one more result but touches no new page, so the page count is left
    // as it is.
    rows.push_back(rows.front());
    // The comparison means something only if the rows need several rounds.
    ASSERT_GT(pages, 2u);
    // Both reference results are read before the unit's reads are replaced below.
    const auto atOnce = unit->engramRows(rows);
    const DeepSeekV41BlockArtifact::HeldEngramTable heldAtOnce = unit->readEngramTable();
    ReadPipelineConfiguration configuration;
    // A granule is 1048576 bytes, and the arena holds eight of them.
    configuration.granuleBytes = 1 << 20;
    configuration.arenaBytes = 8 << 20;
    configuration.readAheadBytes = 0;
    configuration.engine = ReadEngine::threads;
    const auto pipeline = std::make_shared<ReadPipeline>(configuration);
    // From here on the unit reads through this pipeline. The test keeps its own pointer so that it
    // can look at the counters.
    unit->setReads(std::make_shared<DeepSeekV41UnitReads>(pipeline, rootedAccess(goodArtifact())));
    const auto inRounds = unit->engramRows(rows);
    ASSERT_EQ(inRounds.size(), atOnce.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(inRounds[i].row, atOnce[i].row) << i;
        EXPECT_EQ(inRounds[i].values, atOnce[i].values) << i;
        EXPECT_EQ(inRounds[i].scales, atOnce[i].scales) << i;
    }
    // Checked before the whole table is read, because that read goes through the same counters.
    // One request for each chosen page shows that no pages were joined and the repeated row cost
    // nothing.
    EXPECT_EQ(pipeline->counters().requests(), pages);
    const DeepSeekV41BlockArtifact::HeldEngramTable heldInRounds = unit->readEngramTable();
    EXPECT_EQ(heldInRounds.bytes, heldAtOnce.bytes);
    EXPECT_EQ(heldInRounds.pages, heldAtOnce.pages);
    // The peak covers both the row reads and the table read, and stays within a single granule.
    EXPECT_LE(pipeline->counters().peakHeldBytes, configuration.granuleBytes) << "two rounds were held at once";
    // The held table is still in scope, so its bytes are its own and not a hold on the pipeline's
    // arena.
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
    pipeline->shutdown("the test ended");
}

}  // namespace
}  // namespace corvane
