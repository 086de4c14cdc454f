/*
 * Tests a linear layer whose MXFP4 weights are read tile by tile from a container file through a
 * small pool of slots. The PagedLinear fixture writes ten synthetic tiles; run pages them in,
 * adopting or copying each slot, and its output is held against products over resident tiles,
 * which are checked in turn against weights decoded here on the host. Other cases cover refused
 * pools, inputs and containers, shortened files, the holds on a slot and the report's JSON form. A
 * slot is acquired, filled, marked ready and leased in that order, and must be free again once the
 * arrays built on it are gone.
 */
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "BridgeTestSupport.hpp"
#include "array-bridge/paged/GroupedProduct.hpp"
#include "array-bridge/paged/PagedMXFP4Linear.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/pool/PagerError.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using testing::expectThrowsText;
using testing::hostFloats;
using Layout = QuantizedTileContainer::Layout;

// A tile is 128 output rows over the full input width: 128 x 4096 / 2 = 262144 packed bytes and
// 128 x 128 = 16384 scale bytes.
constexpr std::int64_t rows = 128;
constexpr std::int64_t cols = 4096;

// The low three bits pick the magnitude and bit 3 the sign: 0xB has index 3 and the sign bit set,
// which gives -1.5.
float e2m1(std::uint8_t nibble) {
    static constexpr float magnitudes[] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
    const float m = magnitudes[nibble & 7];
    return (nibble & 8) ? -m : m;
}

// The container's weights decoded on the host, row-major [tileCount x rows, cols].
std::vector<float> denseWeights(const Layout& layout) {
    // The loops run over the constants rows and cols and not over the layout's geometry, so the
    // layout has to be one with those dimensions.
    std::vector<float> weights;
    std::vector<std::byte> packed(static_cast<std::size_t>(layout.geometry.packedBytesPerTile()));
    std::vector<std::byte> scales(static_cast<std::size_t>(layout.geometry.scaleBytesPerTile()));
    for (std::int64_t t = 0; t < layout.tileCount; ++t) {
        QuantizedTileContainer::fillSyntheticPacked(packed, layout, t);
        QuantizedTileContainer::fillSyntheticScales(scales, layout, t);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < cols; ++c) {
                // Two weights share a byte, the even column in the low half. For r = 1, c = 33 the
                // byte is (4096 + 33) / 2 = 2064 and the high half is taken. Because cols is even,
                // a row starts on a whole byte.
                const auto byte = std::to_integer<std::uint8_t>(packed[static_cast<std::size_t>((r * cols + c) / 2)]);
                const std::uint8_t nibble = (c % 2 == 0) ? (byte & 0xF) : (byte >> 4);
                // There are 4096 / 32 = 128 scales per row, so r = 1, c = 33 uses scale 128 + 1 =
                // 129. The byte is an exponent biased by 127: 127 is a factor of 1 and 128 a
                // factor of 2.
                const int scale = std::to_integer<int>(scales[static_cast<std::size_t>(r * (cols / 32) + c / 32)]);
                weights.push_back(e2m1(nibble) * std::ldexp(1.0f, scale - 127));
            }
        }
    }
    return weights;
}

// Closeness relative to the largest magnitude of each output row.
void expectCloseRows(const std::vector<float>& actual, const std::vector<float>& expected, std::size_t rowLength,
                     float relative) {
    // The length has to be a multiple of rowLength, because the inner loops run a full row from
    // each start. A failed assertion leaves this helper but not the test that called it.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t start = 0; start < expected.size(); start += rowLength) {
        // Measuring against the row's largest value keeps entries near zero, where terms cancel,
        // from being held to their own tiny size. A row of zeros gets no tolerance and must match
        // exactly.
        float largest = 0;
        for (std::size_t i = start; i < start + rowLength; ++i) largest = std::max(largest, std::fabs(expected[i]));
        for (std::size_t i = start; i < start + rowLength; ++i) {
            ASSERT_NEAR(actual[i], expected[i], relative * largest) << "element " << i;
        }
    }
}

// A header of `geometry` followed by zero tiles: a container of a mode the synthetic
// writer does not produce.
void writeZeroContainer(const std::string& path, const TileGeometry& geometry, std::int64_t tileCount) {
    // The geometry has to be valid as a container, so that a later refusal comes from the linear
    // layer and not from opening the file.
    const Layout layout = QuantizedTileContainer::validateGeometry(geometry, tileCount, 1,
                                                                   TileContentKind::checkpointDerived, std::nullopt);
    std::vector<std::uint8_t> bytes = QuantizedTileContainer::headerBytes(layout);
    // Pads from the end of the header to the size the layout promises, so the file is not mistaken
    // for a truncated one.
    bytes.resize(static_cast<std::size_t>(layout.fileBytes()), 0);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the caller opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// GoogleTest builds a fresh fixture for each test, so a test may truncate its container without
// affecting the others.
class PagedLinear : public ::testing::Test {
protected:
    void SetUp() override {
        layout_ = QuantizedTileContainer::writeSynthetic(path_, TileGeometry(rows, cols, 32, 4, TileQuantMode::mxfp4),
                                                         10, 42, 3, false);
    }

    // The pool gets k + 2 slots, which is the evaluation batch plus the read-ahead of 2. The
    // default k of 4 gives 6, the figure that the budget and pool checks below rely on.
    PagedLinearConfiguration configuration(BufferTransferMode mode, std::int64_t k = 4) const {
        PagedLinearConfiguration c;
        c.slotCount = k + 2;
        c.queueDepth = 2;
        c.readAhead = 2;
        c.evalEveryK = k;
        c.noCache = false;
        c.mlxCacheLimitBytes = 1 << 20;
        c.transferMode = mode;
        return c;
    }

    std::shared_ptr<BufferPool> poolFor(std::int64_t slotCount, std::int64_t slotBytes) const {
        return BufferPool::create(BufferPoolConfiguration(slotCount, slotBytes, 16384, CachePolicy::none(), false));
    }

    TemporaryFolder folder_{"corvane-paged-"};
    // Initialised from folder_, so it has to be declared after it.
    std::string path_ = folder_.file("weights.tiles");
    Layout layout_;
    tensor::array x_ = testing::randomFloats({3, cols}, 21);
};

TEST_F(PagedLinear, BothTransfersAgreeWithTheResidentPathsAndADenseProduct) {
    const std::vector<float> reference = hostFloats(PagedMXFP4Linear::reference(x_, path_));
    const std::vector<float> resident = hostFloats(PagedMXFP4Linear::residentGrouped(x_, path_, 4));
    // Grouping decides when tiles are evaluated, not what is computed, so the values must be equal
    // to the last bit.
    EXPECT_EQ(resident, reference);

    // The host decoder is independent of the layer, so a mistake shared by the reference and the
    // paged path would show here. The dense product may round differently, hence the tolerance.
    const std::vector<float> weights = denseWeights(layout_);
    const tensor::array w(weights.data(), {static_cast<std::int32_t>(10 * rows), static_cast<std::int32_t>(cols)});
    const std::vector<float> dense = hostFloats(tensor::matmul(x_, tensor::transpose(w)));
    expectCloseRows(reference, dense, 10 * rows, 1e-5f);

    for (BufferTransferMode mode : allBufferTransferModes) {
        const PagedMXFP4Linear::Result result = PagedMXFP4Linear::run(x_, path_, configuration(mode));
        EXPECT_EQ(result.output.shape(), (tensor::Shape{3, static_cast<std::int32_t>(10 * rows)}));
        EXPECT_EQ(hostFloats(result.output), reference) << rawValue(mode);
        const PagedLinearReport& r = result.report;
        EXPECT_EQ(r.tileCount, 10);
        EXPECT_EQ(r.tileRows, rows);
        EXPECT_EQ(r.tileCols, cols);
        EXPECT_EQ(r.totalRows, 10 * rows);
        EXPECT_EQ(r.tileBytes, layout_.tileStride);
        EXPECT_EQ(r.containerBytes, layout_.fileBytes());
        // The budget is slots times slot size, 6 strides, although the container holds 10 tiles:
        // the run has to reuse slots to finish.
        EXPECT_EQ(r.budgetBytes, 6 * layout_.tileStride);
        EXPECT_EQ(r.transferMode, mode);
        // One read per tile, each covering a whole stride.
        EXPECT_EQ(r.readCount, 10);
        EXPECT_EQ(r.bytesRead, static_cast<std::uint64_t>(10 * layout_.tileStride));
        EXPECT_EQ(r.shortReadCount, 0);
        ASSERT_TRUE(r.readLatency.has_value());
        EXPECT_EQ(r.readLatency->sampleCount, 10);
        EXPECT_EQ(r.pool.census.inUse(), 0);
        EXPECT_TRUE(r.pool.faults.empty());
        EXPECT_LE(r.pool.peakInUseSlots, 6);
        EXPECT_EQ(r.poolPeakBytes, r.pool.peakInUseSlots * layout_.tileStride);
        EXPECT_GT(r.evalSeconds, 0);
        // An adopted slot is used in place, so there is no copy to time.
        if (mode == BufferTransferMode::adopt) {
            EXPECT_EQ(r.copySeconds, 0);
            // Adopted tiles count as active memory of the array library while they are held.
            EXPECT_GE(r.mlxPeakBytes, layout_.tileStride);
        } else {
            EXPECT_GT(r.copySeconds, 0);
        }
    }
}

TEST_F(PagedLinear, AnEvaluationBatchLargerThanTheContainerStillCoversEveryTile) {
    // With k = 16 and ten tiles no batch fills up, so the evaluation has to be triggered by the
    // last tile.
    PagedLinearConfiguration c = configuration(BufferTransferMode::adopt, 16);
    const PagedMXFP4Linear::Result result = PagedMXFP4Linear::run(x_, path_, c);
    EXPECT_EQ(hostFloats(result.output), hostFloats(PagedMXFP4Linear::reference(x_, path_)));
    // A group size of zero is accepted and gives the same product.
    EXPECT_EQ(hostFloats(PagedMXFP4Linear::residentGrouped(x_, path_, 0)),
              hostFloats(PagedMXFP4Linear::reference(x_, path_)));
}

TEST_F(PagedLinear, ACallersPoolIsCheckedBeforeAnyReadAndLeftIdleAfterwards) {
    const PagedLinearConfiguration c = configuration(BufferTransferMode::adopt);
    // Slots one byte short of a tile are refused. So is a pool with one slot more than the planned
    // k + 2 = 6: the count has to match exactly.
    expectThrowsText<PagerError>(
        [&] { (void)PagedMXFP4Linear::run(x_, path_, layout_, poolFor(6, layout_.tileStride - 1), c); },
        "pager configuration rejected: pool slots are " + std::to_string(layout_.tileStride - 1) +
            " bytes, a tile is " + std::to_string(layout_.tileStride));
    expectThrowsText<PagerError>(
        [&] { (void)PagedMXFP4Linear::run(x_, path_, layout_, poolFor(7, layout_.tileStride), c); },
        "pager configuration rejected: pool has 7 slots, the plan assumes 6");
    // Slots may be larger than a tile, and the budget then counts the slot size. The second run
    // depends on the slots that the first one gave back.
    const std::shared_ptr<BufferPool> pool = poolFor(6, layout_.tileStride + 16384);
    for (int repeat = 0; repeat < 2; ++repeat) {
        const PagedMXFP4Linear::Result result = PagedMXFP4Linear::run(x_, path_, layout_, pool, c);
        EXPECT_EQ(result.report.budgetBytes, 6 * (layout_.tileStride + 16384));
    }
    // Every adopted slot was released exactly once: nothing held, nothing refused.
    const BufferPoolStatistics statistics = pool->statistics();
    EXPECT_EQ(statistics.census.free, 6);
    EXPECT_TRUE(statistics.faults.empty());
}

TEST_F(PagedLinear, RefusesActivationsThatAreNotRowsOfTheInputWidth) {
    struct InputCase {
        tensor::Shape shape;
        std::string error;
    };
    // {512} and {2, 3, 4} also have the wrong width, yet the shape is what gets reported, so the
    // rank is checked before the feature count.
    const std::vector<InputCase> cases{
        {{512}, "x must be [M, inFeatures]; got shape [512]"},
        {{2, 3, 4}, "x must be [M, inFeatures]; got shape [2, 3, 4]"},
        {{2, cols + 1}, "x has 4097 input features, the container's tiles have 4096"},
    };
    // The paged run and both resident paths have to refuse the same input with the same text.
    for (const InputCase& c : cases) {
        const tensor::array x = tensor::zeros(c.shape);
        expectThrowsText<MXFP4BridgeError>(
            [&] { (void)PagedMXFP4Linear::run(x, path_, configuration(BufferTransferMode::copy)); }, c.error);
        expectThrowsText<MXFP4BridgeError>([&] { (void)PagedMXFP4Linear::reference(x, path_); }, c.error);
        expectThrowsText<MXFP4BridgeError>([&] { (void)PagedMXFP4Linear::residentGrouped(x, path_, 2); }, c.error);
    }
    // A bad plan is reported as PagerError, whereas a bad input is an MXFP4BridgeError.
    PagedLinearConfiguration noReadAhead = configuration(BufferTransferMode::copy);
    noReadAhead.readAhead = 0;
    expectThrowsText<PagerError>([&] { (void)PagedMXFP4Linear::run(x_, path_, noReadAhead); },
                                 "pager configuration rejected: readAhead must be at least 1");
}

TEST_F(PagedLinear, RefusesContainersThatAreNotCanonicalMXFP4) {
    struct ModeCase {
        TileGeometry geometry;
        std::string description;
    };
    // In the affine case 4096 / 64 = 64 two-byte scales per row fill the same 128 bytes as 4096 /
    // 32 one-byte scales. Sizes cannot tell the two apart, so without a look at the mode itself
    // the layer would decode such tiles wrongly.
    const std::vector<ModeCase> cases{
        // Same packed and scale byte counts per tile as the MXFP4 container, plus biases.
        {TileGeometry(rows, cols, 64, 4, TileQuantMode::affine),
         "affine with 4 bits, group size 64, bfloat16 scales and 1 weight rows per scale row"},
        {TileGeometry(rows, cols, 128, 8, TileQuantMode::fp8E4M3Block, std::nullopt, 128),
         "fp8-e4m3-block with 8 bits, group size 128, uint8-e8m0 scales and 128 weight rows per scale row"},
    };
    for (const ModeCase& c : cases) {
        // Each case reuses this path; opening the output stream discards what the case before
        // wrote.
        const std::string path = folder_.file("other.tiles");
        writeZeroContainer(path, c.geometry, 3);
        const std::string error =
            "tile geometry is not supported: the paged MXFP4 linear layer reads canonical mxfp4 tiles (4 bits, group "
            "size 32, uint8-e8m0 scales, one scale row per weight row); this container's tiles are " +
            c.description;
        for (BufferTransferMode mode : allBufferTransferModes) {
            expectThrowsText<TileContainerError>([&] { (void)PagedMXFP4Linear::run(x_, path, configuration(mode)); },
                                                 error);
            // Opening succeeds, which shows that the container itself is well formed and that the
            // refusal belongs to the layer.
            const Layout layout = QuantizedTileContainer::open(path);
            const auto pool = poolFor(6, layout.tileStride);
            expectThrowsText<TileContainerError>(
                [&] { (void)PagedMXFP4Linear::run(x_, path, layout, pool, configuration(mode)); }, error);
            // The refusal has to come before a slot is taken, so the caller's pool stays
            // untouched.
            EXPECT_EQ(pool->statistics().acquireCount, 0);
        }
        expectThrowsText<TileContainerError>([&] { (void)PagedMXFP4Linear::reference(x_, path); }, error);
        expectThrowsText<TileContainerError>([&] { (void)PagedMXFP4Linear::residentGrouped(x_, path, 4); }, error);
    }
}

TEST_F(PagedLinear, RestoresTheCacheLimitWhenTheRunEnds) {
    // The call returns the limit in force until now, which the last line puts back because the
    // setting is shared by the process. The value differs from the 1 MiB that the run sets, so a
    // missed restore is visible.
    const std::size_t before = tensor::set_cache_limit(123456789);
    const PagedMXFP4Linear::Result result = PagedMXFP4Linear::run(x_, path_, configuration(BufferTransferMode::copy));
    EXPECT_EQ(result.report.mlxCacheLimitBytes, 1 << 20);
    EXPECT_EQ(tensor::get_cache_limit(), 123456789u);

    // A run that fails once the limit is set (the file shrank under a layout read before, so
    // the reader refuses the tiles beyond its end) restores it too.
    const Layout layout = QuantizedTileContainer::open(path_);
    // Cuts the file 100 bytes into tile 5 and leaves tiles 0 to 4 whole. The layout still
    // describes ten tiles, and passing it in keeps the run from reading a new one.
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(layout.tileOffset(5) + 100)), 0);
    try {
        (void)PagedMXFP4Linear::run(x_, path_, layout, poolFor(6, layout.tileStride),
                                    configuration(BufferTransferMode::adopt));
        ADD_FAILURE() << "tiles beyond the end of the file went unnoticed";
    } catch (const PagerError& error) {
        EXPECT_TRUE(error.is<PagerError::InvalidRegion>()) << error.what();
    }
    EXPECT_EQ(tensor::get_cache_limit(), 123456789u);
    tensor::set_cache_limit(before);
}

TEST_F(PagedLinear, LoadingAShortContainerNamesTheTileThatIsCut) {
    const Layout layout = QuantizedTileContainer::open(path_);
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(layout.tileOffset(6) + 1000)), 0);
    // The size in the message is the start of tile 6, the first tile that cannot be read in full,
    // and leaves out the 1000 bytes that remain of it.
    expectThrowsText<TileContainerError>([&] { (void)PagedMXFP4Linear::loadResidentTiles(path_, layout); },
                                         "tile container '" + path_ + "' is truncated: header describes " +
                                             std::to_string(layout.fileBytes()) + " bytes, file is " +
                                             std::to_string(layout.tileOffset(6)));
}

// One filled, leased slot of a pool, as the tile reader hands it out.
std::shared_ptr<SlotLease> leasedTile(BufferPool& pool, const Layout& layout) {
    // The bytes have to be in place before markReady, and only a ready slot is leased. The fill
    // covers a whole stride, so the pool's slots must be at least that long.
    BufferSlot& slot = pool.acquire();
    std::memset(slot.baseAddress(), 0x11, static_cast<std::size_t>(layout.tileStride));
    pool.markReady(slot, layout.region(0, 0));
    return pool.leaseReady(slot);
}

TEST_F(PagedLinear, AdoptedTilesReleaseTheirSlotExactlyOnce) {
    // With a single slot, the second half of the test gets its lease only if the first half has
    // given the slot back.
    const auto pool = poolFor(1, layout_.tileStride);
    {
        const std::shared_ptr<SlotLease> lease = leasedTile(*pool, layout_);
        std::optional<MXFP4Weights> tile = PagedMXFP4Linear::adoptTile(lease, layout_);
        // Two holds, in step with the packed and the scale array built on the slot.
        EXPECT_EQ(pool->slotSnapshot(lease->slot()), (SlotSnapshot{SlotState::leased, 2}));
        // The same address shows that the tile was adopted and not copied.
        EXPECT_EQ(tile->packed().data_shared_ptr()->ptr(), static_cast<void*>(lease->slot().baseAddress()));
        tensor::array y = tile->matmul(x_);
        tile.reset();
        EXPECT_EQ(pool->slotSnapshot(lease->slot()).refcount, 2);  // the product still reads the tile
        tensor::eval(y);
        // Replacing y drops the test's last array that came from the tile. The wait comes before
        // the snapshot so that the check does not depend on when the releases arrive. The slot
        // ends up free while lease is still in scope, so the lease object does not keep it held.
        y = tensor::array(0.0f);
        PagedMXFP4Linear::awaitPoolQuiescence(*pool);
        EXPECT_EQ(pool->slotSnapshot(lease->slot()), (SlotSnapshot{SlotState::free, 0}));
    }
    // A tile the weights refuse (rows that are not whole groups) gives every hold back too.
    Layout narrow = layout_;
    // 4088 / 32 = 127.75 groups. The slot is still filled and leased with layout_, so only the
    // adoption sees the bad width.
    narrow.geometry.cols = cols - 8;
    {
        const std::shared_ptr<SlotLease> lease = leasedTile(*pool, layout_);
        expectThrowsText<MXFP4BridgeError>(
            [&] { (void)PagedMXFP4Linear::adoptTile(lease, narrow); },
            "inFeatures 4088 is not a multiple of groupSize 32; partial final groups are not supported");
        // No wait is needed here: the holds are back by the time the error is caught.
        EXPECT_EQ(pool->slotSnapshot(lease->slot()), (SlotSnapshot{SlotState::free, 0}));
    }
    EXPECT_TRUE(pool->statistics().faults.empty());
}

TEST(GroupedProduct, EvaluatesEveryKTilesAndAfterTheLast) {
    struct RhythmCase {
        std::int64_t k;
        int tiles;
        std::int64_t evaluations;
    };
    // With k = 4, ten tiles are evaluated after the 4th, 8th and 10th, hence 3. With k = 1 the
    // last tile also ends a batch and is not evaluated twice. k = 0 behaves like 1.
    for (const RhythmCase& c :
         {RhythmCase{4, 10, 3}, RhythmCase{16, 10, 1}, RhythmCase{1, 3, 3}, RhythmCase{0, 2, 2}}) {
        GroupedProduct product(c.k);
        std::vector<float> expected;
        for (int t = 0; t < c.tiles; ++t) {
            const float values[] = {float(t), float(t) + 0.5f};
            expected.insert(expected.end(), std::begin(values), std::end(values));
            // The flag marks the last tile, which forces the evaluation of a batch that is not
            // full.
            product.add(tensor::array(values, {1, 2}), t + 1 == c.tiles);
        }
        EXPECT_EQ(product.evaluations(), c.evaluations) << "K " << c.k;
        ASSERT_TRUE(product.output().has_value());
        // This has to come before hostFloats, which needs the values itself and could hide a
        // missing evaluation.
        EXPECT_TRUE(product.output()->is_available());
        EXPECT_EQ(hostFloats(*product.output()), expected);
    }
}

TEST(PagedLinearReport, EncodesItsFieldsInOrderAndOptionalsOnlyWhenPresent) {
    PagedLinearReport report;
    report.tileCount = 10;
    report.bytesRead = 4000000;
    report.wallSeconds = 2;
    report.transferMode = BufferTransferMode::copy;
    report.pool.slotCount = 6;
    report.pool.cachePolicyName = "no-cache";
    // 4000000 bytes in 2 seconds; a megabyte is 10^6 bytes here.
    EXPECT_DOUBLE_EQ(report.readMegabytesPerSecond(), 2.0);

    nlohmann::ordered_json json = report;
    EXPECT_FALSE(json.contains("readLatency"));
    EXPECT_FALSE(json.contains("processResidentBytes"));
    EXPECT_FALSE(json.contains("processPeakResidentBytes"));
    EXPECT_EQ(json.begin().key(), "tileCount");
    EXPECT_EQ(json["transferMode"], "copy");
    EXPECT_EQ(json["pool"]["slotCount"], 6);
    // Three optionals are absent at this point. Setting two of them below brings the count to 29.
    EXPECT_EQ(json.size(), 27u);
    EXPECT_EQ(json.get<PagedLinearReport>(), report);

    report.processResidentBytes = 1024;
    report.readLatency = LatencyStatistics{3, 1, 2, 2, 3, 3, 3};
    json = report;
    EXPECT_EQ(json.size(), 29u);
    // ordered_json keeps insertion order, so this checks that the optional takes its own place,
    // the 18th key, and is not appended at the end.
    EXPECT_EQ(std::next(json.begin(), 17).key(), "readLatency");
    EXPECT_EQ(json.get<PagedLinearReport>(), report);

    // A field that is not optional must be present when decoding; a missing one throws instead of
    // falling back to a default.
    json.erase("evalSeconds");
    EXPECT_THROW((void)json.get<PagedLinearReport>(), nlohmann::json::exception);
    // Encoding afresh brings evalSeconds back, so the unknown mode is the only reason left to
    // throw.
    json = report;
    json["transferMode"] = "borrow";
    EXPECT_THROW((void)json.get<PagedLinearReport>(), nlohmann::json::exception);

    // Without elapsed time the rate is 0 and not the result of a division by zero.
    report.wallSeconds = 0;
    EXPECT_EQ(report.readMegabytesPerSecond(), 0);
}

TEST(BufferTransferMode, RawTexts) {
    EXPECT_EQ(rawValue(BufferTransferMode::adopt), "adopt");
    EXPECT_EQ(rawValue(BufferTransferMode::copy), "copy");
    EXPECT_EQ(bufferTransferMode("copy"), BufferTransferMode::copy);
    // Matching is case-sensitive, and an unknown text gives nullopt here, whereas decoding a
    // report with an unknown mode throws.
    EXPECT_EQ(bufferTransferMode("Copy"), std::nullopt);
    EXPECT_EQ(nlohmann::json("adopt").get<BufferTransferMode>(), BufferTransferMode::adopt);
}

}  // namespace
}  // namespace corvane
