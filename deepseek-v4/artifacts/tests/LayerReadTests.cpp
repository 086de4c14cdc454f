/*
 * Opens one layer unit from a fixture folder and checks how expert maps are read out of it: the
 * ids themselves, the refusals and their exact wording, and the number of bytes the reads land. A
 * test holds an OpenedUnit, changes the blob behind the map through it or through the fixture,
 * then calls loadExpertMap. Whether the manifest digest is updated and the unit reopened after
 * that change decides if the load should succeed or be refused.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

using testing_v4::LayerUnitFixture;

struct OpenedUnit {
    // The fixture is declared before the unit, so on destruction this holder drops its unit before
    // the fixture goes away.
    LayerUnitFixture fixture;
    std::shared_ptr<DeepSeekV4LayerArtifact> unit;

    OpenedUnit() { reopen(); }
    void reopen() {
        DeepSeekV4LayerArtifact::OpenOptions options;
        options.unitFolder = fixture.folder().string();
        unit = DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options);
    }
    // The dense bytes the unit's reads landed.
    std::uint64_t denseBytesRead() const {
        return unit->reads()->pipeline()->counters().kind(ReadKind::dense).bytesLanded;
    }
    // Stores each id as eight bytes, lowest byte first, so 258 becomes 2, 1 and six zeros. The
    // digest entry must be replaced before reopen(), because the unit is opened from the manifest
    // text as it stands at that moment.
    void writeExpertIDs(const std::vector<std::int64_t>& ids) {
        std::vector<std::uint8_t> bytes;
        for (const std::int64_t id : ids) {
            for (int b = 0; b < 8; ++b) {
                bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(id) >> (8 * b)));
            }
        }
        fixture.writeFile("tid2eid.bin", bytes);
        fixture.manifest["files"][4]["sha256"] = LayerUnitFixture::blobDigest(bytes);
        reopen();
    }
};

const auto noCancellation = [] {};

using testing_v4::artifactMessage;

TEST(LayerUnitReads, ExpertMapNarrowsLittleEndianIDsInOrder) {
    OpenedUnit opened;
    opened.writeExpertIDs({0, 1, 1, 2, 2, 0});
    const auto map = opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 3, 2, 3, noCancellation);
    EXPECT_EQ(map.ids(), (std::vector<std::int32_t>{0, 1, 1, 2, 2, 0}));
}

TEST(LayerUnitReads, ExpertMapRefusals) {
    OpenedUnit opened;
    // 2147483647 is the largest Int32 and lies just under the expert count of 2147483648 passed
    // here, so it must survive narrowing unchanged.
    opened.writeExpertIDs({0, 1, 2147483647, 2, 2, 0});
    EXPECT_EQ(opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 3, 2, 2147483648LL, noCancellation).ids()[2],
              2147483647);
    // One more than the largest Int32. It also exceeds the expert count of 3, yet the expected
    // message names the Int32 limit, which pins which complaint is reported.
    opened.writeExpertIDs({0, 1, 2147483648LL, 2, 2, 0});
    EXPECT_EQ(
        artifactMessage([&] { opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 3, 2, 3, noCancellation); }),
        "layers.3.ffn.gate.tid2eid contains expert id 2147483648, outside Int32");
    // Both shapes hold six ids, so an element count alone would not tell them apart; rows and
    // columns must match separately.
    EXPECT_EQ(
        artifactMessage([&] { opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 2, 3, 3, noCancellation); }),
        "layers.3.ffn.gate.tid2eid is I64[3, 2], expected I64[2, 3]");
    EXPECT_EQ(
        artifactMessage([&] { opened.unit->loadExpertMap("layers.3.attn_norm.weight", 256, 1, 3, noCancellation); }),
        "layers.3.attn_norm.weight is BF16[256], expected I64[256, 1]");
    EXPECT_EQ(artifactMessage([&] { opened.unit->loadExpertMap("layers.3.absent", 3, 2, 3, noCancellation); }),
              "manifest has no plain tensor 'layers.3.absent'");
}

// The digest is taken over the blob's own read: hashing reads nothing more, and only once.
TEST(LayerUnitReads, BlobsAreHashedOnceAtTheirFirstRead) {
    OpenedUnit opened;
    opened.writeExpertIDs({0, 1, 1, 2, 2, 0});
    (void)opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 3, 2, 3, noCancellation);
    // Six ids of eight bytes make 48; a separate pass for hashing would have shown 96 here.
    EXPECT_EQ(opened.denseBytesRead(), 48u);
    (void)opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 3, 2, 3, noCancellation);
    // The second load reads the blob again, adding another 48 bytes.
    EXPECT_EQ(opened.denseBytesRead(), 96u);
}

TEST(LayerUnitReads, ADamagedBlobIsRefusedWithBothDigests) {
    OpenedUnit opened;
    // Six whole ids, 48 bytes as the 3 by 2 map needs, so the length agrees and only the digest
    // can expose the change. The unit is not reopened and the manifest keeps the old digest.
    const std::vector<std::uint8_t> damaged{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                            2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    opened.fixture.writeFile("tid2eid.bin", damaged);
    const std::string expected = opened.fixture.manifest["files"][4]["sha256"];
    EXPECT_EQ(
        artifactMessage([&] { opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 3, 2, 3, noCancellation); }),
        (opened.fixture.folder() / "tid2eid.bin").string() + " has SHA-256 " + LayerUnitFixture::blobDigest(damaged) +
            "; manifest says " + expected);
}

TEST(LayerUnitReads, AGrownBlobIsRefusedBeforeAnyRead) {
    OpenedUnit opened;
    // 56 bytes are one id more than the 48 the map needs. The length is compared at load time, so
    // the counter below must still be zero.
    opened.fixture.writeFile("tid2eid.bin", std::vector<std::uint8_t>(56, 0));
    EXPECT_EQ(
        artifactMessage([&] { opened.unit->loadExpertMap("layers.3.ffn.gate.tid2eid", 3, 2, 3, noCancellation); }),
        (opened.fixture.folder() / "tid2eid.bin").string() + " changed length after manifest reconciliation");
    EXPECT_EQ(opened.denseBytesRead(), 0u);
}

}  // namespace
}  // namespace corvane
