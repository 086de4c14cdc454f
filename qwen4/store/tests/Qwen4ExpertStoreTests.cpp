/*
 * Checks the expert store and its tiles against a tiny cached container, in streamed mode, where
 * tiles are read on demand, and resident mode, where whole stacks are held. The resident stacks
 * serve as the reference: one test decodes tile bytes from disk to check them, and others compare
 * streamed tiles or further resident stores with them byte for byte. A scripted read device
 * changes the landing order or fails a read, while two tests damage a private copy of the
 * container. After a failure the tests look at pending reads and held bytes, then read again to
 * show that the pipeline still works.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "qwen4/store/Qwen4ExpertTiles.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using qwen4testing::artifactText;
using qwen4testing::configurationText;
using qwen4testing::operatorInputText;

// The refusal texts below spell out this count as "0..<10", and the cache key in storeContainer
// names it too, so all of them change together.
constexpr std::int64_t storeExperts = 10;

// The key text repeats the seed and expert count set in the options, so a change to one needs the
// same change in the other. The tests share this folder, so a test that alters a file must first
// copy it.
std::filesystem::path storeContainer() {
    return testing_support::cachedTestArtifact({"qwen4-store-container", "v1 seed=11 experts=10"},
                                               [](const std::filesystem::path& folder) {
                                                   qwen4testing::TinyContainerOptions options;
                                                   options.seed = 11;
                                                   options.experts = storeExperts;
                                                   qwen4testing::writeTinyContainer(folder.string(), options);
                                               });
}

// Returns the exception's text so a test can compare the exact message. A body that does not throw
// gives "no failure", which then shows up in the failed comparison. Anything not derived from
// std::exception passes through.
std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// Builds a new pipeline on each call, so the request and held-byte counters of one store are not
// mixed with another's. Tests that script the landing order hand in a device; the others leave it
// null.
std::shared_ptr<Qwen4WeightReads> readsOver(const std::shared_ptr<const Qwen4Container>& container,
                                            std::unique_ptr<ReadDevice> device = nullptr) {
    ReadPipelineConfiguration configuration;
    // The shift gives 33554432 bytes, 32 MiB.
    configuration.arenaBytes = 32 << 20;
    configuration.granuleBytes = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    configuration.queueDepth = 3;
    return std::make_shared<Qwen4WeightReads>(container,
                                              std::make_shared<ReadPipeline>(configuration, std::move(device)));
}

// A store that reads tiles when asked. `verify` decides whether each tile is checked against its
// digest, and is off unless a test asks for it.
std::shared_ptr<Qwen4ExpertStore> streamedStore(const std::shared_ptr<const Qwen4Container>& container,
                                                bool verify = false) {
    return Qwen4ExpertStore::make(readsOver(container), verify);
}

// A landed tile's codes, scales and biases, copied out while the tiles hand them over.
struct TileBytes {
    std::vector<std::byte> codes;
    std::vector<std::byte> scales;
    std::vector<std::byte> biases;
};

// The same order as gate, up and down in stackOf.
constexpr ExpertProjection allStepProjections[] = {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2};

// Every tile of `experts` for the projection, by the expert's place in the list; each place once.
std::vector<TileBytes> landedTiles(Qwen4ExpertTiles& tiles, std::int64_t layer, ExpertProjection projection,
                                   const std::vector<std::int64_t>& experts) {
    const ExpertTileFormat format = tiles.tileFormat(layer, projection);
    // Codes are packed with no gaps, so the bit count is divided by 8 at the end. For example, 4
    // rows of 64 inputs at 4 bits take 128 bytes.
    const auto codeBytes = static_cast<std::size_t>(format.rowsPerTile * format.inFeatures * format.bits / 8);
    // One two-byte scale per row and group: 4 rows of 64 inputs in groups of 32 give 4 x 2 x 2 =
    // 16 bytes. The biases have the same shape, so this size is used for them too.
    const auto scaleBytes = static_cast<std::size_t>(format.rowsPerTile * (format.inFeatures / format.groupSize) * 2);
    std::vector<TileBytes> landed(experts.size());
    std::vector<int> seen(experts.size(), 0);
    tiles.forEachLandedGroup(layer, projection, experts, [&](std::span<const LandedTile> group) {
        EXPECT_FALSE(group.empty());
        for (const LandedTile& tile : group) {
            // `tile.expert` indexes the caller's list and is not the expert's id; `at` throws if
            // the place lies outside the list.
            ++seen.at(tile.expert);
            EXPECT_EQ(tile.band, 0);
            const auto* codes = reinterpret_cast<const std::byte*>(tile.codes);
            const auto* scales = reinterpret_cast<const std::byte*>(tile.scales);
            const auto* biases = reinterpret_cast<const std::byte*>(tile.biases);
            landed[tile.expert] = {
                {codes, codes + codeBytes}, {scales, scales + scaleBytes}, {biases, biases + scaleBytes}};
        }
    });
    // Catches both a tile that never came, left at 0, and one handed over twice, counted as 2.
    EXPECT_EQ(seen, std::vector<int>(experts.size(), 1));
    return landed;
}

// The bytes of row `row` of an evaluated stacked array, row-major.
std::vector<std::byte> rowBytes(const tensor::array& stacked, std::int64_t row) {
    // The argument is const and its data may not be computed yet, so a copy is evaluated before
    // its bytes are read.
    tensor::array copy = stacked;
    copy.eval();
    // All rows have equal size, so the total divided by the first dimension is one row: 10 experts
    // in 1280 bytes make rows of 128.
    const std::size_t rowSize = copy.nbytes() / static_cast<std::size_t>(copy.shape(0));
    const auto* base = copy.data<std::byte>() + static_cast<std::size_t>(row) * rowSize;
    return {base, base + rowSize};
}

// `row` is the expert's id, because a resident stack holds one row per expert in id order. Exact
// bytes are compared, so no tolerance is involved.
void expectSameRow(const TileBytes& tile, const AffineWeights& stack, std::int64_t row) {
    EXPECT_EQ(tile.codes, rowBytes(stack.packed(), row));
    EXPECT_EQ(tile.scales, rowBytes(stack.scales(), row));
    EXPECT_EQ(tile.biases, rowBytes(stack.biases(), row));
}

// Maps w1 to the gate stack and w3 to the up stack; what remains, w2, is the down stack.
const AffineWeights& stackOf(const Qwen4MoE::ExpertStacks& stacks, ExpertProjection projection) {
    return projection == ExpertProjection::w1   ? stacks.gate
           : projection == ExpertProjection::w3 ? stacks.up
                                                : stacks.down;
}

// Adds up what the tiles report. The number of waits is kept apart from their total time, so a
// test can check how often waiting was reported without depending on the clock.
class RecordingProfile : public Qwen4ExpertStackProfile {
public:
    void addTileRequests(std::int64_t count) override { tileRequests += count; }
    void addExpertWait(std::uint64_t nanoseconds) override {
        ++waits;
        wait += nanoseconds;
    }
    std::int64_t tileRequests = 0;
    std::int64_t waits = 0;
    std::uint64_t wait = 0;
};

// Streamed tiles come in groups of what has landed, whatever order the reads land in: each tile is
// the expert's own, byte for byte the resident stack's row, checked against its digest when asked.
TEST(Qwen4ExpertStore, StreamedTilesAreTheirStackRowsInEveryLandingOrder) {
    const auto container = Qwen4Container::load(storeContainer().string());
    // The resident store reads through its own pipeline without a scripted device, so the
    // reference does not depend on the order under test.
    const auto resident = Qwen4ExpertStore::makeResident(readsOver(container));
    const Qwen4MoE::ExpertStacks& all = resident->residentStacks("layer01");
    for (const auto order : {testing::ReadScript::Order::asStarted, testing::ReadScript::Order::reversed,
                             testing::ReadScript::Order::interleaved}) {
        for (const bool verify : {false, true}) {
            testing::ReadScript script;
            script.order = order;
            script.window = 4;
            const auto store = Qwen4ExpertStore::make(
                readsOver(container, std::make_unique<testing::ScriptedReadDevice>(script)), verify);
            Qwen4ExpertTiles tiles(store);
            // Deliberately unsorted, so a mix-up between an expert's id and its place in the list
            // would show.
            const std::vector<std::int64_t> ids{5, 2, 9};
            tiles.prefetchTiles(1, {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}, ids);
            // Three projections times three experts, one read per tile.
            EXPECT_EQ(tiles.pendingReads(), 9u);
            for (const ExpertProjection projection : allStepProjections) {
                const std::vector<TileBytes> landed = landedTiles(tiles, 1, projection, ids);
                for (std::size_t k = 0; k < ids.size(); ++k) {
                    SCOPED_TRACE(std::to_string(ids[k]) + (verify ? " verified" : ""));
                    // The tile is found by its place `k`, the stack row by the expert's id.
                    expectSameRow(landed[k], stackOf(all, projection), ids[k]);
                }
            }
            // Every prefetched read was used by one of the three projections; a leftover would
            // mean a tile was read a second time instead.
            EXPECT_EQ(tiles.pendingReads(), 0u);
            // The gate's stride stands for all nine tiles, so this check relies on up and down
            // tiles having the same stride as gate tiles in this container.
            EXPECT_EQ(store->expertBytesRead(),
                      9 * static_cast<std::uint64_t>(
                              container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::gate).tileStride));
        }
    }
}

// Resident tiles are the held stacks' rows and read nothing.
TEST(Qwen4ExpertStore, ResidentTilesAreTheStackRows) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto resident = Qwen4ExpertStore::makeResident(readsOver(container));
    // Taken after construction, because loading the stacks makes requests of its own. Only
    // requests made from here on would change the count.
    const std::uint64_t requests = resident->reads()->pipeline()->counters().requests();
    Qwen4ExpertTiles tiles(resident);
    const std::vector<std::int64_t> ids{7, 0, 3};
    tiles.prefetchTiles(0, {ExpertProjection::w1}, ids);
    // Prefetching from a resident store starts no read, so nothing is pending even right after the
    // call.
    EXPECT_EQ(tiles.pendingReads(), 0u);
    for (const ExpertProjection projection : allStepProjections) {
        const std::vector<TileBytes> landed = landedTiles(tiles, 0, projection, ids);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            expectSameRow(landed[k], stackOf(resident->residentStacks("layer00"), projection), ids[k]);
        }
    }
    EXPECT_EQ(resident->reads()->pipeline()->counters().requests(), requests);
}

// The dequantized stacks against a dequantization of the tile file's own bytes: codes LSB-first,
// w = s x q + b per group, bfloat16 scales and biases.
TEST(Qwen4ExpertStore, StacksMatchTheDequantizedTiles) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto resident = Qwen4ExpertStore::makeResident(readsOver(container));
    // Not in ascending order, which is fine because each tile is found by its own seek.
    const std::vector<std::int64_t> ids{7, 0};
    const Qwen4MoE::ExpertStacks& stacked = resident->residentStacks("layer00");
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::down);
    const std::string path = container->path(container->manifest().tileFile("layer00", "down").path);
    std::ifstream file(path, std::ios::binary);
    tensor::array dequantized = stacked.down.dequantized(tensor::float32);
    dequantized.eval();
    const std::int64_t rows = layout.geometry.rows;
    const std::int64_t cols = layout.geometry.cols;
    const std::int64_t bits = layout.geometry.bits;
    const std::int64_t groups = cols / layout.geometry.groupSize;
    // A bfloat16 value is the upper half of a 32-bit float, so the two bytes, low one first, are
    // shifted up by 16. Bytes 0x80 0x3f become 0x3f800000, which is 1.0.
    const auto bf16 = [](const std::vector<unsigned char>& bytes, std::size_t at) {
        const std::uint32_t word =
            (static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8)) << 16;
        float value = 0;
        std::memcpy(&value, &word, sizeof value);
        return static_cast<double>(value);
    };
    for (std::size_t k = 0; k < ids.size(); ++k) {
        std::vector<unsigned char> tile(static_cast<std::size_t>(layout.tileStride));
        // Tiles lie one stride apart from the first tile's offset on, so expert 7 starts seven
        // strides after it.
        file.seekg(
            static_cast<std::streamoff>(layout.firstTileOffset + static_cast<std::uint64_t>(ids[k]) *
                                                                     static_cast<std::uint64_t>(layout.tileStride)));
        file.read(reinterpret_cast<char*>(tile.data()), static_cast<std::streamsize>(tile.size()));
        // Stops the test if the tile could not be read in full; the loops below would otherwise
        // compare against zeros.
        ASSERT_TRUE(file.good());
        const std::size_t scaleBase = static_cast<std::size_t>(layout.scaleOffsetInTile);
        // The biases follow the scales directly, after one two-byte scale for every row and group.
        const std::size_t biasBase = scaleBase + static_cast<std::size_t>(rows * groups * 2);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < cols; ++c) {
                // Codes start at byte 0 of the tile and run on across rows without padding. With
                // 64 columns and 4 bits, row 1 column 3 starts at bit 67 x 4 = 268, which is bit 4
                // of byte 33.
                const std::int64_t bit = (r * cols + c) * bits;
                std::uint32_t code = 0;
                for (std::int64_t b = 0; b < bits; ++b) {
                    const std::int64_t at = bit + b;
                    // Gathers the code one bit at a time, lowest first, so it also works for
                    // widths where a code crosses a byte boundary.
                    code |= ((tile[static_cast<std::size_t>(at / 8)] >> (at % 8)) & 1u) << b;
                }
                // Groups are numbered row by row. With 2 groups of 32 columns, row 1 column 40 is
                // in group 1 x 2 + 1 = 3, whose scale sits 6 bytes after the base.
                const std::size_t group = static_cast<std::size_t>(r * groups + c / layout.geometry.groupSize);
                const double scaled = bf16(tile, scaleBase + 2 * group) * code;
                const double bias = bf16(tile, biasBase + 2 * group);
                const double expected = scaled + bias;
                // The library works in the scales' bfloat16: a few units of its last place.
                const double tolerance = (std::fabs(scaled) + std::fabs(bias)) * 0x1p-7 + 1e-9;
                // Goes through the array's own strides, counted in elements, so the check does not
                // assume that the dequantized array is contiguous.
                const std::int64_t at =
                    ids[k] * dequantized.strides(0) + r * dequantized.strides(1) + c * dequantized.strides(2);
                ASSERT_NEAR(dequantized.data<float>()[at], expected, tolerance)
                    << "expert " << ids[k] << " row " << r << " col " << c;
            }
        }
    }
}

// Both modes must refuse the same requests with the same texts. A refusal has to come before any
// tile is handed over and, when streaming, before any read is made.
TEST(Qwen4ExpertStore, RefusesBadRequestsInBothModes) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto streamed = streamedStore(container);
    const auto resident = Qwen4ExpertStore::makeResident(readsOver(container));
    for (const auto& store : {streamed, resident}) {
        SCOPED_TRACE(store->isResident() ? "resident" : "streamed");
        Qwen4ExpertTiles tiles(store);
        // Used as the callback in every refused call, so a tile delivered before the refusal fails
        // the test.
        const auto none = [](std::span<const LandedTile>) { ADD_FAILURE() << "a refused request computed"; };
        EXPECT_EQ(failureText([&] {
                      // Expert 1 is valid and 10 is the first id past the end. One bad id refuses
                      // the whole list, and the valid expert is not delivered first.
                      tiles.forEachLandedGroup(0, ExpertProjection::w1, {1, storeExperts}, none);
                  }),
                  operatorInputText("expert 10 is outside 0..<10"));
        EXPECT_EQ(failureText([&] { tiles.prefetchTiles(0, {ExpertProjection::w2}, {-1}); }),
                  operatorInputText("expert -1 is outside 0..<10"));
        // The text names the gate although w3 was asked for: a layer that does not exist is
        // reported through its gate tiles here, while tileFormat below names the projection it was
        // given.
        EXPECT_EQ(failureText([&] { tiles.forEachLandedGroup(9, ExpertProjection::w3, {1}, none); }),
                  artifactText("layer09 has no gate tiles"));
        EXPECT_EQ(failureText([&] { (void)tiles.tileFormat(9, ExpertProjection::w2); }),
                  artifactText("layer09 has no down tiles"));
        // No experts is no work.
        tiles.forEachLandedGroup(0, ExpertProjection::w1, {}, none);
        EXPECT_EQ(tiles.pendingReads(), 0u);
    }
    // None of the refused calls, nor the empty one, reached the pipeline.
    EXPECT_EQ(streamed->reads()->pipeline()->counters().requests(), 0u);
    EXPECT_EQ(failureText([&] { (void)streamed->residentStacks("layer00"); }),
              configurationText("a streamed store keeps no stacks"));
    EXPECT_EQ(failureText([&] { (void)resident->residentStacks("layer09"); }),
              artifactText("layer09 has no gate tiles"));
    // Held bytes are reported only by the store that keeps stacks; a streamed store counts as
    // holding nothing.
    EXPECT_GT(resident->residentBytes(), 0);
    EXPECT_EQ(streamed->residentBytes(), 0);
    // The resident stacks were copied out of the pipeline's arena.
    EXPECT_EQ(resident->reads()->pipeline()->counters().heldBytes, 0);
}

// Checks what reaches the profile while tiles stream without a prefetch, so each projection has to
// start its own reads.
TEST(Qwen4ExpertStore, ReportsRequestsAndWaitsToTheProfile) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto streamed = streamedStore(container);
    // Declared before the tiles, which are given a pointer to it, so it is destroyed after them.
    RecordingProfile profile;
    Qwen4ExpertTiles tiles(streamed);
    tiles.setProfile(&profile);
    for (const ExpertProjection projection : allStepProjections) (void)landedTiles(tiles, 0, projection, {1, 4});
    // Three projections with two experts each.
    EXPECT_EQ(profile.tileRequests, 6);
    // A lower bound, one wait per projection: tiles come in groups as they land, so a projection
    // may wait more than once.
    EXPECT_GE(profile.waits, 3);
    EXPECT_EQ(streamed->expertBytesRead(),
              6 * static_cast<std::uint64_t>(
                      container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::gate).tileStride));
}

// Buffers may come back shortly after the failure is reported, so this polls up to 400 times, 5 ms
// apart, about two seconds in all. It returns at once when nothing is held, and the final check
// fails the test if something still is.
void waitUntilNothingHeld(const std::shared_ptr<ReadPipeline>& pipeline) {
    for (int i = 0; i < 400 && pipeline->counters().heldBytes != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
}

// A tile whose read fails fails the projection; every read prefetched is let go with it and its
// buffer goes back.
TEST(Qwen4ExpertStore, AFailingReadLeavesNothingHeld) {
    // The file is cut short below, so the test works on its own copy and leaves the shared
    // container whole.
    TemporaryFolder scratch("qwen4-store-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(storeContainer(), copy);
    // Loaded while the files are still whole; the failure then has to come from reading a tile and
    // not from loading the container.
    const auto container = Qwen4Container::load(copy.string());
    const auto streamed = streamedStore(container);
    const std::string down = container->path(container->manifest().tileFile("layer00", "down").path);
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::down);
    // Adds write permission first, so the resize works even if the copied file is read-only.
    std::filesystem::permissions(down, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // Keeps the header and two tiles. Expert 1 is still complete, while expert 8 would start eight
    // strides in, well past the new end.
    std::filesystem::resize_file(down, layout.firstTileOffset + 2 * static_cast<std::uint64_t>(layout.tileStride));
    const auto& pipeline = streamed->reads()->pipeline();
    Qwen4ExpertTiles tiles(streamed);
    const std::vector<ExpertProjection> all{ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2};
    // The read past the file's end is refused with every read submitted beside it, before any is queued.
    std::string text = failureText([&] { tiles.prefetchTiles(0, all, {1, 8}); });
    EXPECT_NE(text.find("past the file's end"), std::string::npos) << text;
    // The six reads of this call include five whose bytes are present, and they are not left
    // pending either.
    EXPECT_EQ(tiles.pendingReads(), 0u);
    waitUntilNothingHeld(pipeline);
    // Reads prefetched for the other layer go back when this layer's projection fails.
    tiles.prefetchTiles(1, all, {1, 8});
    // Three projections of layer 1 with two experts each, all from whole files.
    EXPECT_EQ(tiles.pendingReads(), 6u);
    // Layer 0 was not prefetched again, so this call starts its own reads and fails on expert 8.
    // The six reads of layer 1 must be let go with it.
    text = failureText([&] { (void)landedTiles(tiles, 0, ExpertProjection::w2, {1, 8}); });
    EXPECT_NE(text.find("past the file's end"), std::string::npos) << text;
    EXPECT_EQ(tiles.pendingReads(), 0u);
    waitUntilNothingHeld(pipeline);
    // The other layer's files are whole and still land, and the failed layer's whole files too.
    EXPECT_NO_THROW({
        for (const ExpertProjection projection : all) (void)landedTiles(tiles, 1, projection, {1, 8});
        (void)landedTiles(tiles, 0, ExpertProjection::w1, {1, 8});
    });
    waitUntilNothingHeld(pipeline);
}

// Changes one byte of one tile, then checks which ways of reading notice it: loading a resident
// store does, though nobody asks it to verify, and a streamed store does only when told to.
TEST(Qwen4ExpertStore, ResidentConstructionChecksEveryDigest) {
    TemporaryFolder scratch("qwen4-store-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(storeContainer(), copy);
    const auto container = Qwen4Container::load(copy.string());
    const std::string up = container->path(container->manifest().tileFile("layer01", "up").path);
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::up);
    std::filesystem::permissions(up, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    {
        // Opened for both reading and writing, which changes the byte in place; opening for output
        // alone would empty the file. The block closes the stream, so the byte is on its way to
        // the file before any store reads it.
        std::fstream file(up, std::ios::in | std::ios::out | std::ios::binary);
        // The second byte of expert 5's tile, within its codes. The later calls therefore ask for
        // expert 5.
        file.seekp(static_cast<std::streamoff>(layout.firstTileOffset +
                                               5 * static_cast<std::uint64_t>(layout.tileStride) + 1));
        file.put('\x5a');
    }
    EXPECT_ANY_THROW((void)Qwen4ExpertStore::makeResident(readsOver(container)));
    // Unverified, the changed tile is read without complaint; verified, its projection fails, and
    // the other tiles of the same expert still land.
    Qwen4ExpertTiles unverified(streamedStore(container, false));
    EXPECT_NO_THROW((void)landedTiles(unverified, 1, ExpertProjection::w3, {5}));
    Qwen4ExpertTiles verified(streamedStore(container, true));
    EXPECT_ANY_THROW((void)landedTiles(verified, 1, ExpertProjection::w3, {5}));
    // The same expert's gate tile lies in another file, so it still verifies, and the earlier
    // failure does not stop this object from serving it.
    EXPECT_NO_THROW((void)landedTiles(verified, 1, ExpertProjection::w1, {5}));
}

// Every stack row of every layer unit, as bytes, for comparing two resident stores.
std::vector<std::vector<std::byte>> allStackRows(const Qwen4ExpertStore& store, std::int64_t layers) {
    std::vector<std::vector<std::byte>> rows;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const Qwen4MoE::ExpertStacks& stacks = store.residentStacks(Qwen4Manifest::layerUnit(layer));
        for (const AffineWeights* stack : {&stacks.gate, &stacks.up, &stacks.down}) {
            for (const tensor::array* part : {&stack->packed(), &stack->scales(), &stack->biases()}) {
                for (std::int64_t expert = 0; expert < storeExperts; ++expert) rows.push_back(rowBytes(*part, expert));
            }
        }
    }
    return rows;
}

// Resident tiles land into their own stack rows whatever order the reads land in, also through an
// arena with room for only a few tiles (the rest wait for room): one read per tile, all of them
// given back, the arena never over-full.
TEST(Qwen4ExpertStore, ResidentStacksAreTheSameInEveryLandingOrderAndArena) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const std::int64_t layers = container->config().numberOfLayers;
    const auto reference = Qwen4ExpertStore::makeResident(readsOver(container));
    const std::vector<std::vector<std::byte>> expected = allStackRows(*reference, layers);
    // The small arenas are sized from the largest tile of any layer and projection, so every tile
    // fits at least once.
    std::uint64_t largestTile = 0;
    for (const auto& [unit, projections] : container->expertLayouts()) {
        for (const auto& [projection, layout] : projections) {
            largestTile = std::max(largestTile, static_cast<std::uint64_t>(layout.tileStride));
        }
    }
    // One combination of landing order, arena room counted in tiles, and queue depth.
    struct Case {
        testing::ReadScript::Order order;
        std::uint64_t arenaTiles;  // 0: the default arena
        std::int64_t queueDepth;
    };
    // The last case has room for three tiles but a queue depth of eight, so the arena and not the
    // queue limits how many reads are out at once.
    for (const Case& c :
         {Case{testing::ReadScript::Order::reversed, 0, 3}, Case{testing::ReadScript::Order::interleaved, 2, 2},
          Case{testing::ReadScript::Order::reversed, 3, 8}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.order)) + " arena " + std::to_string(c.arenaTiles));
        testing::ReadScript script;
        script.order = c.order;
        script.window = 4;
        ReadPipelineConfiguration configuration;
        // readBytes gives the arena room that one read of the largest tile takes, so two arena
        // tiles mean space for two such reads.
        configuration.arenaBytes =
            c.arenaTiles == 0 ? std::int64_t{32} << 20
                              : static_cast<std::int64_t>(c.arenaTiles * Qwen4ReadArena::readBytes(largestTile));
        configuration.granuleBytes = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
        configuration.queueDepth = c.queueDepth;
        const auto reads = std::make_shared<Qwen4WeightReads>(
            container,
            std::make_shared<ReadPipeline>(configuration, std::make_unique<testing::ScriptedReadDevice>(script)));
        const auto store = Qwen4ExpertStore::makeResident(reads);
        // The bytes must match the reference exactly, row for row. A tile written into another
        // expert's row would show here.
        EXPECT_EQ(allStackRows(*store, layers), expected);
        const ReadPipelineCounters counters = reads->pipeline()->counters();
        // Three projections per layer and one read per expert: with two layers it would be 3 x 2 x
        // 10 = 60. A retry after waiting for room would push the count higher.
        EXPECT_EQ(counters.requests(), static_cast<std::uint64_t>(3 * layers * storeExperts));
        EXPECT_EQ(counters.heldBytes, 0);
        // The peak is recorded over the whole load, so this also covers moments before the final
        // state was checked.
        EXPECT_LE(counters.peakHeldBytes, configuration.arenaBytes);
        EXPECT_EQ(store->residentBytes(), reference->residentBytes());
        EXPECT_EQ(store->expertBytesRead(), reference->expertBytesRead());
    }
}

// A read that fails while the resident experts load fails the store, and every other read of the
// load is let go with it: nothing stays queued or held.
TEST(Qwen4ExpertStore, AFailingResidentReadLeavesNothingHeld) {
    const auto container = Qwen4Container::load(storeContainer().string());
    testing::ReadScript script;
    // One scripted read, marked 13, fails with an I/O error while the load still has other reads
    // to deal with.
    script.failures = {{13, EIO}};
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 32 << 20;
    configuration.granuleBytes = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    configuration.queueDepth = 3;
    // The test keeps its own pointer to the reads, so the pipeline outlives the failed store and
    // can be examined and used again.
    const auto reads = std::make_shared<Qwen4WeightReads>(
        container,
        std::make_shared<ReadPipeline>(configuration, std::make_unique<testing::ScriptedReadDevice>(script)));
    EXPECT_ANY_THROW((void)Qwen4ExpertStore::makeResident(reads));
    waitUntilNothingHeld(reads->pipeline());
    // What the failed load submitted was dropped, not left queued: the pipeline serves the next reads.
    const auto streamed = Qwen4ExpertStore::make(reads, true);
    Qwen4ExpertTiles tiles(streamed);
    EXPECT_NO_THROW((void)landedTiles(tiles, 1, ExpertProjection::w2, {0, 9}));
    waitUntilNothingHeld(reads->pipeline());
}

}  // namespace
}  // namespace corvane
