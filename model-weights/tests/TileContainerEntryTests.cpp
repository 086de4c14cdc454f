// A tile container a manifest lists, held against its header: the file's length, the entry's
// geometry, and the single block-scaled FP8 matrix.
#include "model-weights/units/TileContainerEntry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model-weights/tests/ManifestEntries.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/tests/containers/ContainersTestFiles.hpp"

namespace corvane {
namespace {

namespace QTC = QuantizedTileContainer;

// Two MXFP4 tiles of [128, 4096].
QTC::Layout expertStack() {
    // The numbers in the braces are 128 rows, 4096 columns, groups of 32 and 4 bits an element,
    // followed by the tile count of 2. agreeingEntry repeats these values, so the two must be
    // changed together. Synthetic content is given no digests.
    return QTC::validateGeometry({128, 4096, 32, 4, TileQuantMode::mxfp4}, 2, 9,
                                 TileContentKind::syntheticDeterministic, std::nullopt);
}

UnitManifestFile tileEntry(std::uint64_t bytes) { return manifestEntry("a.bin", "tile-container", bytes); }

// The length comes from the layout itself, so it follows any change to expertStack; the geometry
// keys are written out by hand and do not.
UnitManifestFile agreeingEntry() {
    UnitManifestFile file = tileEntry(expertStack().fileBytes());
    file.rows = 128;
    file.cols = 4096;
    file.count = 2;
    file.elementBits = 4;
    file.group = 32;
    file.layout = "mxfp4";
    return file;
}

TEST(TileContainerEntry, TheFilesLengthMustBeTheHeadersAndTheEntrys) {
    const QTC::Layout layout = expertStack();
    const TemporaryFolder folder;
    const std::string path = folder.file("w.tiles");
    const std::uint64_t full = layout.fileBytes();
    const std::string refusal = "a.bin byte length disagrees with its header or manifest";
    struct Case {
        std::uint64_t fileBytes;
        std::uint64_t entryBytes;
        std::optional<std::string> refusal;
    };
    // Three lengths have to agree: the header's, the file's and the entry's. The third row is the
    // telling one, as file and entry agree with each other at full + 1 and are still refused
    // because the header gives full.
    for (const Case& c : std::vector<Case>{{full, full, std::nullopt},
                                           {full, full + 1, refusal},
                                           {full + 1, full + 1, refusal},
                                           {full + 1, full, refusal}}) {
        containers_test::writeFile(path, QTC::headerBytes(layout), c.fileBytes);
        const PayloadTileContainer container =
            readPayloadTileContainer(ModelFileAccess::defaultAccess(), path, tileEntry(c.entryBytes));
        // The layout is returned even when the length is refused, so a caller has to look at
        // refusal and not take a filled layout as acceptance.
        EXPECT_EQ(container.layout, layout);
        EXPECT_EQ(container.refusal, c.refusal) << c.fileBytes << " " << c.entryBytes;
    }
    // A file of only 100 bytes is a different kind of failure: the read throws TileContainerError
    // instead of returning a refusal, although the entry also says 100.
    containers_test::writeFile(path, QTC::headerBytes(layout), 100);
    EXPECT_THROW(readPayloadTileContainer(ModelFileAccess::defaultAccess(), path, tileEntry(100)), TileContainerError);
}

TEST(TileContainerEntry, EachGeometryKeyMustBeGivenAndEqualTheHeaders) {
    const QTC::Layout layout = expertStack();
    // Each change spoils one key of an entry that otherwise agrees. An absent key counts as a
    // disagreement, just like a wrong value, so an incomplete manifest cannot pass by leaving keys
    // out.
    const std::vector<std::pair<const char*, std::function<void(UnitManifestFile&)>>> cases{
        {"no rows", [](UnitManifestFile& f) { f.rows.reset(); }},
        {"other rows", [](UnitManifestFile& f) { f.rows = 64; }},
        {"other cols", [](UnitManifestFile& f) { f.cols = 2048; }},
        {"other count", [](UnitManifestFile& f) { f.count = 1; }},
        {"no element bits", [](UnitManifestFile& f) { f.elementBits.reset(); }},
        {"other group", [](UnitManifestFile& f) { f.group = 64; }},
        {"another layout", [](UnitManifestFile& f) { f.layout = "affine"; }},
        {"no layout", [](UnitManifestFile& f) { f.layout.reset(); }},
    };
    // The unchanged entry must agree first; otherwise the failures below would not show that the
    // single change caused them.
    EXPECT_TRUE(manifestGeometryAgrees(agreeingEntry(), layout));
    for (const auto& [name, change] : cases) {
        // A fresh entry for each case keeps one change from leaking into the next.
        UnitManifestFile file = agreeingEntry();
        change(file);
        EXPECT_FALSE(manifestGeometryAgrees(file, layout)) << name;
    }
}

TEST(TileContainerEntry, AManifestsContainerIsRefusedForItsLengthBeforeItsGeometry) {
    const QTC::Layout layout = expertStack();
    const TemporaryFolder folder;
    const std::string path = folder.file("w.tiles");
    containers_test::writeFile(path, QTC::headerBytes(layout), layout.fileBytes());
    const ModelFileAccess access = ModelFileAccess::defaultAccess();
    EXPECT_EQ(readManifestTileContainer(access, path, agreeingEntry()).refusal, std::nullopt);
    // Only the rows are wrong here, so the geometry text is returned. After one byte is added
    // below, both length and geometry are wrong, and the length text must win.
    UnitManifestFile otherRows = agreeingEntry();
    otherRows.rows = 64;
    EXPECT_EQ(readManifestTileContainer(access, path, otherRows).refusal,
              "a.bin manifest geometry disagrees with its container header");
    otherRows.bytes += 1;
    EXPECT_EQ(readManifestTileContainer(access, path, otherRows).refusal,
              "a.bin byte length disagrees with its header or manifest");
}

TEST(TileContainerEntry, ASingleFP8MatrixHasOneDigestedTileOfTheBlockSize) {
    // Builds a 256 x 256 FP8 layout with the given block size, tile count and content kind.
    // Checkpoint-derived content gets one digest for each tile; synthetic content gets none.
    const auto fp8 = [](std::int64_t block, std::int64_t tiles, TileContentKind kind) {
        const std::optional<std::vector<QTC::TileDigest>> digests =
            kind == TileContentKind::checkpointDerived
                ? std::optional(std::vector<QTC::TileDigest>(static_cast<std::size_t>(tiles), QTC::TileDigest(32, 7)))
                : std::nullopt;
        const TileGeometry geometry{256, 256, block, 8, TileQuantMode::fp8E4M3Block, std::nullopt, block};
        return QTC::validateGeometry(geometry, tiles, 9, kind, digests);
    };
    // The length of 0 does not stop the first check from succeeding, so this test of the matrix's
    // form does not cover the file's length; that is the business of the container reads above.
    UnitManifestFile file = tileEntry(0);
    file.blockRows = 128;
    // This is the one accepted combination for block size 128. The refusals after it each depart
    // from it: another expected block size, two tiles, synthetic content, the MXFP4 stack, and
    // finally an entry without blockRows.
    EXPECT_TRUE(isSingleBlockFP8Matrix(fp8(128, 1, TileContentKind::checkpointDerived), file, 128));
    EXPECT_FALSE(isSingleBlockFP8Matrix(fp8(128, 1, TileContentKind::checkpointDerived), file, 32));
    EXPECT_FALSE(isSingleBlockFP8Matrix(fp8(128, 2, TileContentKind::checkpointDerived), file, 128));
    EXPECT_FALSE(isSingleBlockFP8Matrix(fp8(128, 1, TileContentKind::syntheticDeterministic), file, 128));
    EXPECT_FALSE(isSingleBlockFP8Matrix(expertStack(), file, 128));
    file.blockRows.reset();
    EXPECT_FALSE(isSingleBlockFP8Matrix(fp8(128, 1, TileContentKind::checkpointDerived), file, 128));
    // The entry's blockRows has to follow the block size asked for, so it changes to 32 along with
    // the layout. The refusal text names that size, [32, 32], and not the matrix's 256 x 256.
    file.blockRows = 32;
    EXPECT_EQ(singleBlockFP8MatrixRefusal(fp8(32, 1, TileContentKind::checkpointDerived), file, 32), std::nullopt);
    EXPECT_EQ(singleBlockFP8MatrixRefusal(fp8(32, 2, TileContentKind::checkpointDerived), file, 32),
              "a.bin is not a single checkpoint-derived FP8 [32, 32] matrix");
}

}  // namespace
}  // namespace corvane
