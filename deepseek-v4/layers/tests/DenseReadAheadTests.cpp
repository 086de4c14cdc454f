// The dense read-ahead of the paged layer steps: every layer kind computes bit for bit what it
// computes reading each matrix when its projection runs, whatever the bound; a cancelled step stops
// its read-ahead and leaves nothing held or attached; a read that fails is retried by the projection
// and reported as it is without a read-ahead; and the read-ahead's own rules (order, bound, take).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4DenseReadAhead.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/layers/DenseReadAheadScope.hpp"
#include "deepseek-v4/layers/tests/LayerKindDriver.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v4test::LayerKindDriver;
using v4test::LayerUnit;
using v4test::pagedConfiguration;
using v4test::unitName;

// Opens layer units with a chosen read-ahead bound and drives them through whole runs, so that two
// units differing only in the bound can be compared step by step.
struct DenseReadAhead : LayerUnit {
    std::shared_ptr<deepseek_v4::ReadBufferPool> buffers = std::make_shared<deepseek_v4::ReadBufferPool>();
    // Runs before each file a unit opens through the wrapped opener. The opener looks this member
    // up at call time, so a test can replace it after the unit was opened and still affect later
    // opens.
    std::function<void(const std::string&)> beforeOpen = [](const std::string&) {};

    // The unit of `layer` in `folder` (the shared artifact unless given), reading ahead at most
    // `bytesAhead` (0: no read-ahead).
    std::shared_ptr<DeepSeekV4LayerArtifact> unitReadingAhead(std::int64_t layer, std::uint64_t bytesAhead,
                                                              std::optional<fs::path> folder = std::nullopt) {
        const fs::path unitFolder = folder.value_or(testing_v4::repackedArtifact() / unitName(layer));
        DeepSeekV4LayerArtifact::OpenOptions options;
        options.unitFolder = unitFolder.string();
        options.phaseAccounting = phases;
        options.readBuffers = buffers;
        options.denseReadAheadBytes = bytesAhead;
        // The original opener is copied out first. The wrapper needs its own copy because the
        // member it came from is overwritten on the next line. The wrapper also holds this, so the
        // unit must not open files after the fixture is gone.
        const ModelFileAccess::Opener inner = options.fileAccess.opener;
        options.fileAccess.opener = [this, inner](const std::string& path) {
            beforeOpen(path);
            return inner(path);
        };
        return DeepSeekV4LayerArtifact::open(testing_v4::readManifest(unitFolder).dump(), unitName(layer), options);
    }

    // Fresh residual rows for a seed. Both runs of a comparison pass the same seeds, so they see
    // the same input.
    tensor::array rows(std::uint64_t seed, int count) {
        return v4test::seeded(
                   seed,
                   {count, static_cast<int>(config.hyperConnectionMultiplicity), static_cast<int>(config.hiddenSize)},
                   -1, 1)
            .array;
    }

    // A prompt of 9 then three decodes; the residuals and ids of every step.
    std::vector<v4test::StepOutput> run(std::int64_t layer, const std::shared_ptr<DeepSeekV4LayerArtifact>& unit) {
        // Each run gets its own expert unit, backend and driver, so nothing cached by one run can
        // help or disturb the next. The layer unit comes from the caller, who reads its ledger
        // afterwards.
        const auto experts = expertUnit(layer);
        PagedRoutedExpertBackend paged(experts->containers(), pagedConfiguration());
        LayerKindDriver driver = LayerKindDriver::overUnit(config, layer, unit, experts, paged);
        std::vector<std::int64_t> tokens;
        // Before the modulo the ids are 11, 48, 85 and so on up to 307 for the ninth token; the
        // modulo keeps them inside the vocabulary.
        for (int t = 0; t < 9; ++t) tokens.push_back((t * 37 + 11) % config.vocabularySize);
        std::vector<v4test::StepOutput> outputs;
        outputs.push_back(driver.prefill(rows(3, 9), tokens, 16));
        // Positions 9, 10 and 11 follow the nine prompt rows. Position 9 uses seed 19 and token 45
        // before the modulo, and the positions must rise by one because each decode continues the
        // driver's state.
        for (int p = 9; p < 12; ++p)
            outputs.push_back(driver.decode(rows(10 + p, 1), (p * 5) % config.vocabularySize, p));
        // Checked while the backend is still alive and after the last step, so a slot that any of
        // the four steps failed to give back shows here.
        EXPECT_EQ(paged.pool()->census().leased, 0);
        return outputs;
    }
};

// One layer with one bound. A bound of 1 byte is smaller than any real tile and forces one tile at
// a time, while 64u << 20 is 67,108,864 bytes.
struct ReadAheadCase {
    const char* name;
    std::int64_t layer;
    std::uint64_t bytesAhead;
};

struct DenseReadAheadKinds : DenseReadAhead, ::testing::WithParamInterface<ReadAheadCase> {};

TEST_P(DenseReadAheadKinds, ComputesWhatTheReadsAtUseCompute) {
    const ReadAheadCase c = GetParam();
    // The baseline is a separate unit with the bound at 0, so its reads happen in the projections
    // and do not enter the ledger examined below.
    const auto expected = run(c.layer, unitReadingAhead(c.layer, 0));
    const auto unit = unitReadingAhead(c.layer, c.bytesAhead);
    const auto actual = run(c.layer, unit);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v4test::hostDoubles(actual[i].residual), v4test::hostDoubles(expected[i].residual));
        EXPECT_EQ(actual[i].ids, expected[i].ids);
    }
    // The ledger outlives the single steps, so these totals cover the prefill and the three
    // decodes together.
    const DeepSeekV4DenseReadAhead::Totals totals = unit->denseReadAheadLedger()->totals();
    // Without this the comparison could pass with a read-ahead that never delivered a tile.
    EXPECT_GT(totals.tilesTaken, 0);
    EXPECT_EQ(totals.readFailures, 0);
    // Every tile read was either used or freed when its step ended; nothing stays attached.
    EXPECT_EQ(totals.tilesRead, totals.tilesTaken + totals.tilesUnused);
    EXPECT_EQ(unit->denseReadAhead(), nullptr);
    // The held bytes may exceed a bound that is smaller than one tile, since one tile is still
    // read. With a bound of 1 the limit is therefore the widest stride; with the large bound it is
    // the larger of the two.
    std::uint64_t widest = 0;
    for (const auto& [name, record] : unit->matrices()) {
        widest = std::max<std::uint64_t>(widest, static_cast<std::uint64_t>(record.layout.tileStride));
    }
    EXPECT_LE(totals.peakHeldBytes, std::max(widest, c.bytesAhead));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DenseReadAheadKinds,
                         ::testing::Values(ReadAheadCase{"hashWindow_oneTileAtATime", 0, 1},
                                           ReadAheadCase{"hashWindow_wholeLayer", 0, 64u << 20},
                                           ReadAheadCase{"ratio4TokenHash_oneTileAtATime", 1, 1},
                                           ReadAheadCase{"ratio4Learned_wholeLayer", 2, 64u << 20},
                                           ReadAheadCase{"ratio128_oneTileAtATime", 3, 1},
                                           ReadAheadCase{"ratio128_wholeLayer", 3, 64u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DenseReadAhead, CancellationAtEveryCheckStopsTheReadAhead) {
    namespace B = DeepSeekV4CompressedIndexedBlock;
    const auto unit = unitReadingAhead(2, 64u << 20);
    const auto experts = expertUnit(2);
    const B::Geometry g = geometry(2);
    PagedRoutedExpertBackend paged(experts->containers(), pagedConfiguration());
    // The state is copied out of the temporary result, which is gone at the end of this statement.
    // It stays const, so every decode below starts from the same position 4.
    const auto state = *B::prefillLearnedPaged(rows(5, 4), unit, experts, g, paged, 6, {}, [] {}).state;
    int calls = 0;
    // This uncancelled decode counts how often the check is called and also gives the residual
    // that the last decode must reproduce.
    const auto expected = B::decodeLearnedPaged(rows(6, 1), unit, experts, g, paged, 4, state, {}, [&] { ++calls; });
    // Guards the loop below, which would prove little if the check were hardly ever called.
    ASSERT_GT(calls, 3);
    // Pass k lets k - 1 checks through and throws at the k-th, so the step is broken off once at
    // each point where it can be.
    for (int k = 1; k <= calls; ++k) {
        SCOPED_TRACE(k);
        int seen = 0;
        EXPECT_THROW((void)B::decodeLearnedPaged(rows(6, 1), unit, experts, g, paged, 4, state, {},
                                                 [&] {
                                                     if (++seen == k) throw std::runtime_error("cancelled");
                                                 }),
                     std::runtime_error);
        // By the time the exception reaches the test, the step must have detached its read-ahead
        // from the unit. One left behind would still be there for the next pass.
        EXPECT_EQ(unit->denseReadAhead(), nullptr);
        const DeepSeekV4DenseReadAhead::Totals totals = unit->denseReadAheadLedger()->totals();
        // The totals add up over the prefill and every decode so far. Tiles read for a cancelled
        // step and not used must be booked as unused, or the sum stops matching from that pass on.
        EXPECT_EQ(totals.tilesRead, totals.tilesTaken + totals.tilesUnused);
        EXPECT_EQ(paged.pool()->census().leased, 0);
    }
    const auto again = B::decodeLearnedPaged(rows(6, 1), unit, experts, g, paged, 4, state, {}, [] {});
    EXPECT_EQ(v4test::hostDoubles(again.residual), v4test::hostDoubles(expected.residual));
}

TEST_F(DenseReadAhead, AFailedReadIsLeftToTheProjectionAndReportedAsWithout) {
    namespace L = DeepSeekV4CompressedLearnedBlock;
    // The damage is done to a copy, because the repacked artifact is shared with other tests.
    const TemporaryFolder scratch("dense-read-ahead-");
    const fs::path folder = fs::path(scratch.path()) / unitName(3);
    fs::copy(testing_v4::repackedArtifact() / unitName(3), folder);
    const L::Geometry g = L::Geometry::make(config, 3);
    const auto experts = expertUnit(3);
    // Admitted whole; then the query's second matrix loses its last byte.
    const auto without = unitReadingAhead(3, 0, folder);
    const auto wholeLayer = unitReadingAhead(3, 64u << 20, folder);
    const auto oneTile = unitReadingAhead(3, 1, folder);
    // The manifest's reference is reduced to its file name and joined to the scratch folder, so
    // the file that gets shortened is the copy.
    const fs::path damaged =
        folder / fs::path(without->matrices().at("layers.3.attn.wq_b.weight").reference).filename();
    // All three units were opened before this, so the missing byte is met during a step and not at
    // opening.
    fs::resize_file(damaged, fs::file_size(damaged) - 1);
    // Runs one prefill and returns its error text, checking on the way out that no read-ahead
    // stays attached and no slot stays leased. Each call builds a new backend, so the three units
    // start alike.
    const auto messageOf = [&](const std::shared_ptr<DeepSeekV4LayerArtifact>& unit) {
        PagedRoutedExpertBackend paged(experts->containers(), pagedConfiguration());
        try {
            (void)L::prefillPaged(rows(7, 3), unit, experts, g, paged, 8, {}, [] {});
        } catch (const std::exception& error) {
            EXPECT_EQ(unit->denseReadAhead(), nullptr);
            EXPECT_EQ(paged.pool()->census().leased, 0);
            return std::string(error.what());
        }
        return std::string("no error");
    };
    const std::string expected = messageOf(without);
    // Pins the baseline to the intended error. If no step failed, all three texts would be "no
    // error" and the comparisons below would still agree.
    EXPECT_NE(expected.find("changed length"), std::string::npos) << expected;
    EXPECT_EQ(messageOf(wholeLayer), expected);
    EXPECT_EQ(messageOf(oneTile), expected);
}

TEST_F(DenseReadAhead, AnOpenerFailureCountsAsAFailedReadAndTheProjectionReportsIt) {
    namespace L = DeepSeekV4CompressedLearnedBlock;
    const L::Geometry g = L::Geometry::make(config, 3);
    const auto experts = expertUnit(3);
    const auto unit = unitReadingAhead(3, 64u << 20);
    // Set after the unit was opened, so the opening itself is not disturbed and only files opened
    // during the step can fail.
    beforeOpen = [&](const std::string& path) {
        if (path.find("attn.wkv") != std::string::npos) throw std::runtime_error("no such matrix");
    };
    PagedRoutedExpertBackend paged(experts->containers(), pagedConfiguration());
    // Whether the read-ahead reached the matrix first or not, the projection's own open fails and
    // its error is the step's.
    try {
        (void)L::prefillPaged(rows(7, 3), unit, experts, g, paged, 8, {}, [] {});
        ADD_FAILURE() << "the step did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no such matrix");
    }
    // The count depends on timing: it is 1 if the read-ahead tried the matrix first and 0 if the
    // projection did. A second failure would mean that the read-ahead went on after the first.
    EXPECT_LE(unit->denseReadAheadLedger()->totals().readFailures, 1);
    EXPECT_EQ(unit->denseReadAhead(), nullptr);
    EXPECT_EQ(paged.pool()->census().leased, 0);
}

TEST_F(DenseReadAhead, ReadsInUseOrderWithinTheBoundAndHandsEachTileOnce) {
    // The unit's own read-ahead is off, so the one built by hand below is the only reader that
    // writes to the ledger.
    const auto unit = unitReadingAhead(0, 0);
    const std::vector<std::string> order = v4layers::denseReadOrder(*unit);
    // The steps below use the first three entries and the last one, so the last must lie well
    // beyond them.
    ASSERT_GE(order.size(), 8u);
    EXPECT_EQ(order.front(), "layers.0.attn.wq_a.weight");
    EXPECT_EQ(order.back(), "layers.0.ffn.shared_experts.w2.weight");

    // Declared outside the block so that the totals can be read once the read-ahead has been
    // destroyed.
    const auto ledger = std::make_shared<DeepSeekV4DenseReadAhead::Ledger>();
    {
        // A bound below one tile still reads one tile at a time.
        DeepSeekV4DenseReadAhead ahead(*unit, order, 1, ledger);
        const auto& first = unit->matrices().at(order[0]);
        std::optional<DeepSeekV4DenseReadAhead::Taken> taken = ahead.take(order[0]);
        ASSERT_TRUE(taken.has_value());
        // The expected bytes are read straight from the file, one tileStride from firstTileOffset,
        // so the check does not depend on the code under test.
        std::vector<std::uint8_t> expected(static_cast<std::size_t>(first.layout.tileStride));
        std::ifstream file(testing_v4::repackedArtifact() / unitName(0) / fs::path(first.reference).filename(),
                           std::ios::binary);
        file.seekg(static_cast<std::streamoff>(first.layout.firstTileOffset));
        file.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
        EXPECT_EQ(std::memcmp(taken->buffer.get(), expected.data(), expected.size()), 0);
        // Taken once; a name it was not given is not here.
        EXPECT_FALSE(ahead.take(order[0]).has_value());
        EXPECT_FALSE(ahead.take("layers.0.attn.no_such.weight").has_value());
        // The second tile is read (waited for here) and is the only one held until taken.
        std::optional<DeepSeekV4DenseReadAhead::Taken> second = ahead.take(order[1]);
        ASSERT_TRUE(second.has_value());
        // A tile asked for out of order before its read began is left to the caller.
        EXPECT_FALSE(ahead.take(order.back()).has_value());
        // Stopping releases a tile that was read but not taken. The second stop below shows that
        // stopping again is allowed.
        ahead.stop();
        EXPECT_EQ(ahead.heldBytes(), 0u);
        ahead.stop();
    }
    const DeepSeekV4DenseReadAhead::Totals totals = ledger->totals();
    // Two of the five takes delivered a tile. The repeated name, the unknown name and the entry
    // asked for too early returned nothing and are not counted.
    EXPECT_EQ(totals.tilesTaken, 2);
    EXPECT_EQ(totals.tilesRead, totals.tilesTaken + totals.tilesUnused);
    // The third tile counts too, since its read may have begun once the second was taken. The
    // limit is the widest of the three and not their sum, because only one is held at a time.
    std::int64_t widestOfThree = 0;
    for (int i = 0; i < 3; ++i) {
        widestOfThree =
            std::max(widestOfThree, unit->matrices().at(order[static_cast<std::size_t>(i)]).layout.tileStride);
    }
    EXPECT_LE(totals.peakHeldBytes, static_cast<std::uint64_t>(widestOfThree));
}

TEST_F(DenseReadAhead, NoReadAheadWithoutABoundOrUnderAPinnedTier) {
    const auto off = unitReadingAhead(0, 0);
    {
        // With a bound of 0 the scope attaches nothing, and the steps read at use.
        const v4layers::DenseReadAheadScope scope(off);
        EXPECT_EQ(off->denseReadAhead(), nullptr);
    }
    const auto on = unitReadingAhead(0, 1u << 20);
    {
        // The read-ahead is attached for the life of the scope. The inner braces matter, because
        // the detachment can only be checked after the scope's destructor has run.
        const v4layers::DenseReadAheadScope scope(on);
        EXPECT_NE(on->denseReadAhead(), nullptr);
    }
    EXPECT_EQ(on->denseReadAhead(), nullptr);
    // No projection ran, so whatever was read went unused. How many tiles that is depends on how
    // far the reads got, so only the equality is checked.
    EXPECT_EQ(on->denseReadAheadLedger()->totals().tilesRead, on->denseReadAheadLedger()->totals().tilesUnused);
}

}  // namespace
}  // namespace corvane
