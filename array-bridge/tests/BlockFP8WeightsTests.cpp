/*
 * Exercises block-FP8 weights, which pair one E4M3FN byte per weight with one scale byte per
 * rectangular block, from geometry checks through to matrix products. Fixed byte patterns go in
 * through copying or adoption, and the results are compared with values decoded on the host or
 * with an equivalent call. Later tests drive the scale expansion directly, with a scratch buffer
 * and an observer bound for the length of a scope. Tests that queue work wait for the group before
 * reading counters, since the tasks may outlast the scope that bound them.
 */
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"
#include "array-bridge/fp8/BlockFP8ScaleExpansion.hpp"
#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/concurrency/DispatchGroup.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using testing::expectThrowsText;
using testing::hostFloats;
using testing::hostIntegers;
using testing::maxAbsDifference;
using testing::ReleaseCounter;

// Finite E4M3FN codes and scale bytes that vary by position.
std::vector<std::uint8_t> weightCodes(std::int64_t count) {
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // 37 is odd, so 256 consecutive positions visit each byte value once before the two
        // replacements below. A misplaced read of a nearby byte therefore shows up as a wrong
        // value.
        std::uint8_t code = static_cast<std::uint8_t>((i * 37 + 11) & 0xFF);
        // 0x7F and 0xFF are the non-finite codes and would be refused by the scan. Flipping the
        // low bit gives 0x7E or 0xFE, the largest finite magnitudes; position 100, for example,
        // computes 0x7F and stores 0x7E.
        if ((code & 0x7F) == 0x7F) code ^= 0x01;
        codes[i] = code;
    }
    return codes;
}

std::vector<std::uint8_t> compactScales(std::int64_t count) {
    std::vector<std::uint8_t> scales(static_cast<std::size_t>(count));
    // Bytes run from 120 to 131, on both sides of the bias 127, so the factors span 2^-7 to 2^4
    // and never reach the non-finite code 255. Up to twelve blocks get distinct scales.
    for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<std::uint8_t>(120 + i % 12);
    return scales;
}

// Splits the byte into sign, four exponent bits with bias 7 and three mantissa bits. Code 0x0B has
// exponent 1 and mantissa 3, so it gives 1.375 * 2^-6. Pass finite codes only: 0x7F would come out
// as the ordinary number 480.
float decodeE4M3(std::uint8_t code) {
    const int exponent = (code >> 3) & 0xF;
    const int mantissa = code & 0x7;
    const float magnitude =
        exponent == 0 ? std::ldexp(mantissa / 8.0f, -6) : std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
    return (code & 0x80) ? -magnitude : magnitude;
}

TEST(BlockFP8Geometry, RefusesGeometriesThatDoNotTile) {
    struct GeometryCase {
        std::int64_t out, in, blockRows, blockColumns;
        std::string error;
    };
    // 2^40 separates the two size limits: 2^40 x 2^40 weights overflow 64 bits, while 2^40 x 2^20
    // = 2^60 still fits and so gets as far as the 32-bit axis check.
    const std::int64_t big = std::int64_t{1} << 40;
    const std::vector<GeometryCase> cases{
        {0, 512, 128, 128, "invalid block-FP8 geometry: outFeatures and inFeatures must be positive"},
        {256, -32, 128, 128, "invalid block-FP8 geometry: outFeatures and inFeatures must be positive"},
        {256, 512, 0, 128, "invalid block-FP8 geometry: scale block dimensions must be positive"},
        {100, 512, 128, 128, "invalid block-FP8 geometry: 100 rows do not divide into 128-row blocks"},
        {256, 500, 128, 128, "invalid block-FP8 geometry: 500 columns do not divide into 128-column blocks"},
        {256, 96, 128, 48, "invalid block-FP8 geometry: scaleBlockColumns 48 is not a multiple of MLX group size 32"},
        {big, big, 1, 32, "invalid block-FP8 geometry: packed byte count overflows Int"},
        {big, 1 << 20, 1, 32,
         "invalid block-FP8 geometry: 1099511627776 x 1048576 weights do not fit the array library's 32-bit axes"},
    };
    // The byte lists stay empty for each case, so these texts can only appear if the geometry is
    // checked before the byte counts.
    const std::vector<std::uint8_t> none;
    for (const GeometryCase& c : cases) {
        expectThrowsText<BlockFP8BridgeError>(
            [&] { (void)BlockFP8Weights::copying(none, none, c.out, c.in, c.blockRows, c.blockColumns); }, c.error);
    }
}

TEST(BlockFP8Weights, ExpandsEachBlockScaleOverItsRowsAndGroups) {
    const std::vector<std::uint8_t> codes = weightCodes(256 * 512);
    const std::vector<std::uint8_t> scales = compactScales(8);
    // 128 x 128 blocks cut the matrix into 2 block rows of 4, hence 8 compact bytes. Expansion
    // writes one byte per row and 32-column group: 256 * (512 / 32) = 4096. The 512 codes of a row
    // are packed four to an element, giving 128 columns.
    const BlockFP8Weights w = BlockFP8Weights::copying(codes, scales, 256, 512, 128, 128);
    EXPECT_EQ(w.compactScaleBytes(), 8);
    EXPECT_EQ(w.expandedScaleBytes(), 4096);
    EXPECT_EQ(w.packed().shape(), (tensor::Shape{256, 128}));
    EXPECT_EQ(w.expandedScales().shape(), (tensor::Shape{256, 16}));
    const std::vector<std::int64_t> expanded = hostIntegers(w.expandedScales());
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 16; ++g) {
            // A block is 128 columns wide, which is four groups, so g / 4 picks the block column
            // and r / 128 the block row.
            ASSERT_EQ(expanded[r * 16 + g], scales[(r / 128) * 4 + g / 4]) << "row " << r << " group " << g;
        }
    }
    // Compact byte 5 (block row 1, block column 1) fills groups 4 to 7 of rows 128 to 255.
    EXPECT_EQ(expanded[200 * 16 + 5], scales[5]);
}

TEST(BlockFP8Weights, DequantizedValuesUseTheirBlocksScale) {
    const std::vector<std::uint8_t> codes = weightCodes(64 * 128);
    const std::vector<std::uint8_t> scales = compactScales(4 * 2);
    const BlockFP8Weights w = BlockFP8Weights::copying(codes, scales, 64, 128, 16, 64);
    const std::vector<float> values = hostFloats(w.dequantized(tensor::float32));
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 128; ++c) {
            // Blocks are 16 rows by 64 columns, two to a block row. Row 20, column 70 lies in
            // block 1 * 2 + 1 = 3, whose byte 123 means 2^-4. Scaling a three-bit mantissa by such
            // a power of two is exact in float32, so equality is the right comparison.
            const float scale = std::ldexp(1.0f, scales[(r / 16) * 2 + c / 64] - 127);
            ASSERT_EQ(values[r * 128 + c], decodeE4M3(codes[r * 128 + c]) * scale) << r << ", " << c;
        }
    }
    const tensor::array x = testing::randomFloats({3, 128}, 8);
    // Weights are stored as outputs by inputs, so the dense reference has to transpose them to
    // multiply {3, 128} into {3, 64}.
    const std::vector<float> reference =
        hostFloats(tensor::matmul(x, tensor::transpose(w.dequantized(tensor::float32))));
    const std::vector<float> product = hostFloats(w.matmul(x));
    float largest = 0;
    for (float v : reference) largest = std::max(largest, std::fabs(v));
    // The products may sum in a different order, so the bound grows with the largest reference
    // value. The tiny constant keeps the bound above zero if the reference is all zeros, because
    // the comparison is strict.
    EXPECT_LT(maxAbsDifference(product, reference), 1e-5f * largest + 1e-30f);
}

TEST(BlockFP8Weights, NonFiniteCodesAreRefusedUnlessEstablished) {
    struct CodeCase {
        std::uint8_t weight;
        std::int64_t weightIndex;
        std::optional<std::int64_t> scaleIndex;  // compact byte set to 255
        PackedFinitenessCheck check;
        std::string error;  // empty: accepted
    };
    const auto scan = PackedFinitenessCheck::scan;
    const auto established = PackedFinitenessCheck::establishedForTheseBytes;
    // The indices cover an early byte, one in the middle and the last one, 256 * 512 - 1 = 131071.
    // 0x7E and 0x80 are the finite neighbours: the largest value and negative zero. Rows with both
    // bytes bad fix the order, weights before scales, and show that the established mode skips the
    // weight scan but still checks the scales.
    const std::vector<CodeCase> cases{
        {0x7F, 5, std::nullopt, scan, "block-FP8 weight byte 5 is non-finite E4M3FN (0x7f)"},
        {0xFF, 5, std::nullopt, scan, "block-FP8 weight byte 5 is non-finite E4M3FN (0xff)"},
        {0xFF, 16 * 9 + 3, std::nullopt, scan, "block-FP8 weight byte 147 is non-finite E4M3FN (0xff)"},
        {0x7F, 131071, std::nullopt, scan, "block-FP8 weight byte 131071 is non-finite E4M3FN (0x7f)"},
        {0x7E, 5, std::nullopt, scan, ""},
        {0x80, 5, std::nullopt, scan, ""},
        {0x7F, 5, std::nullopt, established, ""},
        {0xFF, 5, std::nullopt, established, ""},
        {0x7F, 5, 3, scan, "block-FP8 weight byte 5 is non-finite E4M3FN (0x7f)"},
        {0x00, 5, 3, scan, "block-FP8 scale byte 3 is the non-finite E8M0 code 255"},
        {0x7F, 5, 3, established, "block-FP8 scale byte 3 is the non-finite E8M0 code 255"},
    };
    for (const CodeCase& c : cases) {
        std::vector<std::uint8_t> codes = weightCodes(256 * 512);
        codes[static_cast<std::size_t>(c.weightIndex)] = c.weight;
        std::vector<std::uint8_t> scales = compactScales(8);
        if (c.scaleIndex) scales[static_cast<std::size_t>(*c.scaleIndex)] = 255;
        // Declared after the codes and made anew for each case, so a count always belongs to a
        // single adoption attempt.
        ReleaseCounter released;
        auto adopt = [&] {
            return BlockFP8Weights::adopt(codes.data(), static_cast<std::int64_t>(codes.size()), scales, 256, 512, 128,
                                          128, c.check, released.callback());
        };
        if (c.error.empty()) {
            { const BlockFP8Weights w = adopt(); }
            // The inner braces end the weights' lifetime first; the callback must have run exactly
            // once by then.
            EXPECT_EQ(released.count(), 1);
        } else {
            expectThrowsText<BlockFP8BridgeError>([&] { (void)adopt(); }, c.error);
            EXPECT_EQ(released.count(), 0) << "a refused adoption leaves the bytes with the caller";
            // Copying scans the weights itself, so only the scan cases share its error. In the
            // established case with a bad scale, copying would name weight byte 5 instead of scale
            // byte 3.
            if (c.check == PackedFinitenessCheck::scan) {
                expectThrowsText<BlockFP8BridgeError>(
                    [&] { (void)BlockFP8Weights::copying(codes, scales, 256, 512, 128, 128); }, c.error);
            }
        }
    }
}

TEST(BlockFP8Weights, ByteCountsMustMatchTheGeometry) {
    const std::vector<std::uint8_t> codes = weightCodes(256 * 512);
    const std::vector<std::uint8_t> scales = compactScales(8);
    // Each list is shortened by a single byte in turn, while the other stays whole, so the text
    // shows which one was counted.
    expectThrowsText<BlockFP8BridgeError>(
        [&] { (void)BlockFP8Weights::copying(std::span(codes).first(131071), scales, 256, 512, 128, 128); },
        "packed weights has 131071 bytes; geometry requires 131072");
    expectThrowsText<BlockFP8BridgeError>(
        [&] { (void)BlockFP8Weights::copying(codes, std::span(scales).first(7), 256, 512, 128, 128); },
        "compact scales has 7 bytes; geometry requires 8");
    expectThrowsText<BlockFP8BridgeError>([&] { (void)BlockFP8Weights::copying(codes, {}, 256, 512, 128, 128); },
                                          "compact scales has 0 bytes; geometry requires 8");
    ReleaseCounter released;
    expectThrowsText<BlockFP8BridgeError>(
        [&] {
            (void)BlockFP8Weights::adopt(nullptr, 131072, scales, 256, 512, 128, 128, PackedFinitenessCheck::scan,
                                         released.callback());
        },
        "packed weights has 0 bytes; geometry requires 131072");
    EXPECT_EQ(released.count(), 0);
}

TEST(BlockFP8Weights, AdoptedBytesAreUsedInPlaceAndMatchACopy) {
    // Adoption does not copy, so this vector has to outlive the adopted weights in the inner
    // scope.
    std::vector<std::uint8_t> codes = weightCodes(128 * 256);
    const std::vector<std::uint8_t> scales = compactScales(2);
    const BlockFP8Weights copied = BlockFP8Weights::copying(codes, scales, 128, 256, 128, 128);
    ReleaseCounter released;
    const tensor::array x = testing::randomFloats({2, 256}, 12, tensor::bfloat16);
    {
        const BlockFP8Weights adopted =
            BlockFP8Weights::adopt(codes.data(), static_cast<std::int64_t>(codes.size()), scales, 128, 256, 128, 128,
                                   PackedFinitenessCheck::scan, released.callback());
        // Equal addresses prove that the packed array reads the caller's memory directly.
        EXPECT_EQ(adopted.packed().data_shared_ptr()->ptr(), static_cast<void*>(codes.data()));
        // Exact equality holds because both sides run the same product on the same bytes; only the
        // owner of the storage differs.
        EXPECT_EQ(hostFloats(adopted.matmul(x)), hostFloats(copied.matmul(x)));
        EXPECT_EQ(adopted.matmul(x).dtype(), tensor::bfloat16);
    }
    // The products above are temporaries, so nothing keeps the buffer alive after the scope and
    // the callback has run once.
    EXPECT_EQ(released.count(), 1);
}

TEST(BlockFP8Weights, RowSlicesKeepTheirScalesAndAccountTheirBytes) {
    const std::vector<std::uint8_t> codes = weightCodes(256 * 512);
    const std::vector<std::uint8_t> scales = compactScales(8);
    const BlockFP8Weights w = BlockFP8Weights::copying(codes, scales, 256, 512, 128, 128);
    // Row ranges are half-open and must be non-empty and inside the matrix: an end past 256, a
    // negative start and 10..<10 are each refused.
    expectThrowsText<BlockFP8BridgeError>([&] { (void)w.rowSlice(100, 300); },
                                          "invalid block-FP8 geometry: row slice 100..<300 is outside 0..<256");
    expectThrowsText<BlockFP8BridgeError>([&] { (void)w.rowSlice(-1, 10); },
                                          "invalid block-FP8 geometry: row slice -1..<10 is outside 0..<256");
    expectThrowsText<BlockFP8BridgeError>([&] { (void)w.rowSlice(10, 10); },
                                          "invalid block-FP8 geometry: row slice 10..<10 is outside 0..<256");
    // Rows 100 to 199 touch both block rows, so all 2 * 4 compact bytes still count although the
    // slice has fewer rows than one block. Expanded scales follow the rows exactly: 100 * 16 =
    // 1600.
    const BlockFP8Weights slice = w.rowSlice(100, 200);
    EXPECT_EQ(slice.outFeatures(), 100);
    EXPECT_EQ(slice.inFeatures(), 512);
    EXPECT_EQ(slice.compactScaleBytes(), 8);
    EXPECT_EQ(slice.expandedScaleBytes(), 1600);
    EXPECT_EQ(w.rowSlice(0, 128).compactScaleBytes(), 4);
    const tensor::array x = testing::randomFloats({2, 512}, 13);
    const std::vector<float> whole = hostFloats(w.matmul(x));
    const std::vector<float> part = hostFloats(slice.matmul(x));
    for (int t = 0; t < 2; ++t) {
        // Slice row r is row 100 + r of the whole. Row 28 of the slice is the first to use the
        // second block row, so a slice that restarted its blocks at row 0 would fail there.
        for (int r = 0; r < 100; ++r) EXPECT_EQ(part[t * 100 + r], whole[t * 256 + 100 + r]);
    }
}

TEST(BlockFP8Weights, ActivationsMustBeFloatingMatricesOfTheInputWidth) {
    const BlockFP8Weights w = BlockFP8Weights::copying(weightCodes(256 * 512), compactScales(8), 256, 512, 128, 128);
    expectThrowsText<BlockFP8BridgeError>(
        [&] {
            (void)w.matmul(tensor::zeros({2, 511}));
        },
        "invalid block-FP8 activation: last dimension 511 does not match 512 input features");
    expectThrowsText<BlockFP8BridgeError>([&] { (void)w.matmul(tensor::zeros({512})); },
                                          "invalid block-FP8 activation: shape [512] must have a matrix dimension");
    expectThrowsText<BlockFP8BridgeError>(
        [&] {
            (void)w.matmul(tensor::zeros({2, 512}, tensor::int32));
        },
        "invalid block-FP8 activation: dtype must be float32, float16, or bfloat16; got int32");
    // Leading dimensions pass through unchanged; only the last one turns from input into output
    // features.
    EXPECT_EQ(w.matmul(tensor::zeros({4, 3, 512}, tensor::float16)).shape(), (tensor::Shape{4, 3, 256}));
}

TEST(BlockFP8Weights, ExpandedScaleByteCount) {
    // One byte per row and 32-column group. Sizes that are not positive, or products too large
    // such as 2^62 * 32, give an empty result rather than an exception.
    EXPECT_EQ(BlockFP8Weights::expandedScaleByteCount(256, 512), 4096);
    EXPECT_EQ(BlockFP8Weights::expandedScaleByteCount(0, 512), std::nullopt);
    EXPECT_EQ(BlockFP8Weights::expandedScaleByteCount(256, -32), std::nullopt);
    EXPECT_EQ(BlockFP8Weights::expandedScaleByteCount(std::int64_t{1} << 62, 1024), std::nullopt);
}

// Records what it is told; thread-safe.
class RecordingObserver : public BlockFP8ScaleExpansionObserver {
public:
    void didExpandScales(std::uint64_t nanoseconds) override {
        // Expansions on several queue threads may report at once, so the append needs the lock.
        std::lock_guard guard(lock_);
        calls_.push_back(nanoseconds);
    }
    std::size_t calls() const {
        std::lock_guard guard(lock_);
        return calls_.size();
    }

private:
    // Mutable so that the const reader can lock it too.
    mutable std::mutex lock_;
    std::vector<std::uint64_t> calls_;
};

// With 1 x 32 blocks each scale covers exactly one group, so compact and expanded sizes are equal
// and the tests can pick a buffer size directly. The input width must be a multiple of 32.
BlockFP8Geometry geometryOf(std::int64_t out, std::int64_t in) { return BlockFP8Geometry::validate(out, in, 1, 32); }

// One expansion of `out` x `in` weights with one scale per row and 32 columns.
void expandOnce(std::int64_t out, std::int64_t in) {
    const std::vector<std::uint8_t> compact = compactScales(out * in / 32);
    (void)BlockFP8ScaleExpansion::expand(compact, geometryOf(out, in), 1, out, in);
}

TEST(ScaleExpansionScratch, KeepsOneBufferUpToItsLimit) {
    // The limit equals the first expansion's 128 * 1024 / 32 bytes, so that buffer is just small
    // enough to keep.
    auto scratch = std::make_shared<ScaleExpansionScratch>(4096);
    BlockFP8ScaleExpansion::scratch.withValue(scratch, [&] {
        expandOnce(128, 1024);  // 4096 bytes
        EXPECT_EQ(scratch->allocations(), 1);
        EXPECT_EQ(scratch->retainedBytes(), 4096);
        EXPECT_EQ(scratch->peakRetainedBytes(), 4096);
        expandOnce(32, 1024);  // 1024 bytes
        // A smaller request borrows the retained 4096-byte buffer, so nothing new is allocated.
        EXPECT_EQ(scratch->reuses(), 1);
        EXPECT_EQ(scratch->allocations(), 1);
        expandOnce(256, 1024);  // 8192 bytes: a buffer of its own
        EXPECT_EQ(scratch->allocations(), 2);
        // A request over the limit neither replaces nor enlarges the retained buffer.
        EXPECT_EQ(scratch->retainedBytes(), 4096);
        scratch->release();
        EXPECT_EQ(scratch->retainedBytes(), 0);
        // Release is lasting: later expansions still work, but each allocates for itself and
        // nothing is retained again.
        expandOnce(32, 1024);
        EXPECT_EQ(scratch->allocations(), 3);
        EXPECT_EQ(scratch->reuses(), 1);
        EXPECT_EQ(scratch->retainedBytes(), 0);
    });
}

TEST(ScaleExpansionScratch, PoisonsReusedBuffersWhenAsked) {
    ScaleExpansionScratch scratch(64);
    // Lending and returning once leaves a 64-byte buffer behind, which the next loan can reuse and
    // poison.
    scratch.giveBack(scratch.lend(64));
    scratch.setPoisonsReuse(true);
    const ScaleExpansionScratch::Loan loan = scratch.lend(16);
    ASSERT_TRUE(loan.fromScratch);
    // The loan reports the whole retained buffer, not the 16 bytes asked for, and all 64 must
    // carry the poison byte.
    EXPECT_EQ(loan.byteCount, 64);
    for (std::int64_t i = 0; i < loan.byteCount; ++i) ASSERT_EQ(loan.base[i], ScaleExpansionScratch::poisonByte);
    scratch.giveBack(loan);
}

TEST(ScaleExpansionScratch, ALoanOutWhenReleasedIsFreedOnItsReturn) {
    ScaleExpansionScratch scratch(64);
    const ScaleExpansionScratch::Loan loan = scratch.lend(32);
    // True even for this first, freshly allocated buffer: the flag marks the loan that holds the
    // retained slot, not a reuse. While it is out, the second loan has to get memory of its own.
    EXPECT_TRUE(loan.fromScratch);
    const ScaleExpansionScratch::Loan second = scratch.lend(32);
    EXPECT_FALSE(second.fromScratch);
    scratch.release();
    // Both loans are still out at the release, so they are given back afterwards; neither may
    // return to the slot.
    scratch.giveBack(loan);
    scratch.giveBack(second);
    EXPECT_EQ(scratch.retainedBytes(), 0);
    const ScaleExpansionScratch::Loan afterRelease = scratch.lend(8);
    EXPECT_FALSE(afterRelease.fromScratch);
    scratch.giveBack(afterRelease);
    EXPECT_EQ(scratch.retainedBytes(), 0);
    // One allocation for each of the three loans: 32, 32 and 8 bytes.
    EXPECT_EQ(scratch.allocations(), 3);
}

TEST(ScaleExpansionScratch, ConcurrentExpansionsShareOneRetainedBuffer) {
    auto scratch = std::make_shared<ScaleExpansionScratch>(1 << 20);
    ConcurrentQueue queue("corvane.test.expand", QoSClass::defaultClass, 4);
    DispatchGroup group;
    BlockFP8ScaleExpansion::scratch.withValue(scratch, [&] {
        for (int i = 0; i < 16; ++i) group.async(queue, [] { expandOnce(64, 4096); });
    });
    group.wait();
    EXPECT_EQ(scratch->retainedBytes(), 64 * 128);
    // Each expansion counts as one allocation or one reuse. How they split depends on how many
    // tasks overlap, so only the sum and a minimum of one allocation can be checked.
    EXPECT_EQ(scratch->allocations() + scratch->reuses(), 16);
    EXPECT_GE(scratch->allocations(), 1);
}

TEST(BlockFP8ScaleExpansion, TheBoundObserverHearsOfWorkTheScopeStarts) {
    auto observer = std::make_shared<RecordingObserver>();
    auto scratch = std::make_shared<ScaleExpansionScratch>(4096);
    ConcurrentQueue queue("corvane.test.observe", QoSClass::defaultClass, 2);
    DispatchGroup group;
    BlockFP8ScaleExpansion::observer.withValue(observer, [&] {
        BlockFP8ScaleExpansion::scratch.withValue(scratch, [&] {
            // The task may start after both scopes have closed, so it has to carry the bindings
            // that held when it was queued.
            group.async(queue, [] { expandOnce(32, 256); });
            group.async(queue, [] { expandOnce(16, 256); });
        });
    });
    group.wait();
    EXPECT_EQ(observer->calls(), 2u);
    EXPECT_EQ(scratch->allocations() + scratch->reuses(), 2);
    // Work started outside the scope sees no binding.
    queue.sync([] { expandOnce(32, 256); });
    EXPECT_EQ(observer->calls(), 2u);
    EXPECT_EQ(scratch->allocations() + scratch->reuses(), 2);
}

TEST(BlockFP8ScaleExpansion, AFailedExpansionIsObservedAndReturnsItsBuffer) {
    auto observer = std::make_shared<RecordingObserver>();
    auto scratch = std::make_shared<ScaleExpansionScratch>(4096);
    std::vector<std::uint8_t> compact = compactScales(8);
    // The bad byte makes the first expansion fail after it has taken its buffer, which the
    // counters below confirm.
    compact[3] = 255;
    BlockFP8ScaleExpansion::observer.withValue(observer, [&] {
        BlockFP8ScaleExpansion::scratch.withValue(scratch, [&] {
            const BlockFP8Geometry g = BlockFP8Geometry::validate(256, 512, 128, 128);
            expectThrowsText<BlockFP8BridgeError>(
                [&] { (void)BlockFP8ScaleExpansion::expand(compact, g, 128, 256, 512); },
                "block-FP8 scale byte 3 is the non-finite E8M0 code 255");
            // Makes the scales finite again, so the next two errors come from the parameters
            // alone: 7 bytes where the grid has 8, then 512 rows where it has 256.
            compact[3] = 1;
            expectThrowsText<BlockFP8BridgeError>(
                [&] { (void)BlockFP8ScaleExpansion::expand(std::span(compact).first(7), g, 128, 256, 512); },
                "invalid block-FP8 geometry: scale grid expansion parameters do not describe one whole grid");
            expectThrowsText<BlockFP8BridgeError>(
                [&] { (void)BlockFP8ScaleExpansion::expand(compact, g, 128, 512, 512); },
                "invalid block-FP8 geometry: scale grid expansion parameters do not describe one whole grid");
        });
    });
    EXPECT_EQ(observer->calls(), 3u);
    EXPECT_EQ(scratch->retainedBytes(), 4096);
    EXPECT_EQ(scratch->allocations(), 1);
    // Both parameter failures borrowed and returned the buffer left by the first. The last one
    // passes 512 rows, yet it did not request 512 * 16 = 8192 bytes, which would exceed the limit
    // and count as an allocation.
    EXPECT_EQ(scratch->reuses(), 2);
}

}  // namespace
}  // namespace corvane
