// The packed-finiteness memo: a second build of a memoized key skips the scan and counts a hit, a
// build without memoizing scans every time, and a failed scan leaves the key out.
#include <gtest/gtest.h>

#include <cstring>

#include "deepseek-v41/artifact/DeepSeekV41PackedFinitenessMemo.hpp"
#include "deepseek-v41/artifact/testing/V41UnitFileOpening.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"

namespace corvane {
namespace {

using namespace v41testing;

// Describes a single 64x64 tile, hence a digest list of one entry. The digest is 32 zero bytes, as
// these tests build from buffers in memory.
QuantizedTileContainer::Layout fp8Layout() {
    const TileGeometry geometry(64, 64, 32, 8, TileQuantMode::fp8E4M3Block, TileScaleDType::uint8E8M0, 32);
    return QuantizedTileContainer::validateGeometry(
        geometry, 1, 0, TileContentKind::checkpointDerived,
        std::vector<QuantizedTileContainer::TileDigest>(1, QuantizedTileContainer::TileDigest(32, 0)));
}

// Zeroing the whole stride first gives every byte outside the codes and scales a defined value.
// Then come 64 * 64 = 4096 copies of the code and four scale bytes of 127, which is 1.0 in E8M0.
// In E4M3, code 0x38 is 1.0, while 0x7F and 0xFF are NaN, so the code alone decides whether a scan
// passes.
std::shared_ptr<AlignedBuffer> tile(const QuantizedTileContainer::Layout& layout, std::uint8_t code) {
    auto buffer = std::make_shared<AlignedBuffer>(layout.tileStride);
    std::memset(buffer->pointer(), 0, static_cast<std::size_t>(layout.tileStride));
    std::memset(buffer->pointer(), code, 64 * 64);
    std::memset(buffer->pointer() + layout.scaleOffsetInTile, 127, 4);
    return buffer;
}

std::int64_t memoHits(const DeepSeekV4PhaseAccounting& accounting) {
    return accounting.metrics().packedFinitenessMemoHitCount;
}

TEST(V41PackedFinitenessMemo, ASecondMemoizedBuildSkipsTheScan) {
    const auto layout = fp8Layout();
    DeepSeekV4PhaseAccounting accounting(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    DeepSeekV41PackedFinitenessMemo memo;
    (void)memo.blockFP8Weights("w", true, &accounting, tile(layout, 0x38), layout);
    EXPECT_TRUE(memo.contains("w"));
    // The first build scans and records the key, which is not a hit.
    EXPECT_EQ(memoHits(accounting), 0);
    // The same key over bytes a scan would refuse: the memo trusts the key and skips the scan.
    EXPECT_NO_THROW((void)memo.blockFP8Weights("w", true, &accounting, tile(layout, 0x7F), layout));
    EXPECT_EQ(memoHits(accounting), 1);
    // The build that skipped the scan still counts as a tile adoption, so this reaches 2 while the
    // hits stay at 1.
    EXPECT_EQ(accounting.bracket(DeepSeekV4PhaseAccounting::Phase::tileAdoption).count, 2);
}

// The good build comes first on purpose: had it left a key behind, the NaN build under the same
// key could pass unscanned. Its throw shows that the second build scanned too.
TEST(V41PackedFinitenessMemo, WithoutMemoizingEveryBuildScans) {
    const auto layout = fp8Layout();
    DeepSeekV4PhaseAccounting accounting(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    DeepSeekV41PackedFinitenessMemo memo;
    (void)memo.blockFP8Weights("w", false, &accounting, tile(layout, 0x38), layout);
    EXPECT_FALSE(memo.contains("w"));
    EXPECT_ANY_THROW((void)memo.blockFP8Weights("w", false, &accounting, tile(layout, 0x7F), layout));
    EXPECT_EQ(memoHits(accounting), 0);
}

TEST(V41PackedFinitenessMemo, AFailedScanLeavesTheKeyOutAndTheBufferTheCallers) {
    const auto layout = fp8Layout();
    DeepSeekV4PhaseAccounting accounting(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    DeepSeekV41PackedFinitenessMemo memo;
    // Held in a named variable so that its reference count can be read after the throw.
    const auto bad = tile(layout, 0xFF);
    EXPECT_ANY_THROW((void)memo.blockFP8Weights("w", true, &accounting, bad, layout));
    EXPECT_FALSE(memo.contains("w"));
    // A count of 1 means neither the memo nor the abandoned build still shares the buffer.
    EXPECT_EQ(bad.use_count(), 1);
    // The adoption is counted even though the build threw.
    EXPECT_EQ(accounting.bracket(DeepSeekV4PhaseAccounting::Phase::tileAdoption).count, 1);
    (void)memo.blockFP8Weights("w", true, &accounting, tile(layout, 0x38), layout);
    // An earlier failure does not bar the key: good bytes under the same name pass the scan and
    // are recorded.
    EXPECT_TRUE(memo.contains("w"));
}

TEST(V41PackedFinitenessMemo, BlockUnitsMemoizeOnlyUnderRootedIdentity) {
    // openBlock goes through rootedAccess, which declares rooted descriptor identity.
    const auto rooted = openBlock(goodArtifact(), "layers00");
    (void)rooted->fp8Matrix(DeepSeekV41BlockMatrix::attentionKeyValue, false);
    EXPECT_TRUE(rooted->packedFiniteness().contains("layers.0.attn.wkv.weight"));
    (void)rooted->fp8Matrix(DeepSeekV41BlockMatrix::attentionQueryDown, true);
    // Even in a rooted unit, a matrix read with true as its second argument stays out of the memo.
    EXPECT_FALSE(rooted->packedFiniteness().contains("layers.0.attn.wq_a.weight"));
    // The same unit and matrix, read with the same argument but opened by path, so the way of
    // opening is what keeps the key out.
    const auto byPath = v41::openBlockUnitFile((goodArtifact() / "layers00" / "manifest.json").string());
    (void)byPath->fp8Matrix(DeepSeekV41BlockMatrix::attentionKeyValue, false);
    EXPECT_FALSE(byPath->packedFiniteness().contains("layers.0.attn.wkv.weight"));
}

}  // namespace
}  // namespace corvane
