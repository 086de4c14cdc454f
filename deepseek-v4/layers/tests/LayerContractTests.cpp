/*
 * Checks the layer contracts against the unit reference checkpoint, so a wrong tensor name or
 * shape in a contract shows up here without opening a layer unit. The test builds a contract from
 * the geometry of each of the four layers, pins tensor counts or the last plain name, and passes
 * it to one helper. The helper looks up the named tensors and compares their shapes, matrices and
 * plain tensors by separate routes.
 */
#include <gtest/gtest.h>

#include <string>

#include "deepseek-v4/layers/V4LayerContracts.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "deepseek-v4/layers/tests/ReferenceLayer.hpp"

namespace corvane {
namespace contracttest {

using v4layers::LayerContract;

// Every tensor a kind's contract names is in the unit checkpoint with the contract's shape.
void expectInCheckpoint(const LayerContract& contract) {
    const auto& checkpoint = v4test::unitReferenceCheckpoint();
    for (const auto& matrix : contract.matrices) {
        SCOPED_TRACE(matrix.name);
        // The lookup takes the name without its ".weight" ending, so "a.b.weight" becomes "a.b".
        // Matrix names in a contract must therefore carry that ending.
        const std::string base = matrix.name.substr(0, matrix.name.size() - std::string(".weight").size());
        const v4reference::Matrix m = checkpoint.blockFP8(base);
        EXPECT_EQ(m.rows, matrix.rows);
        EXPECT_EQ(m.cols, matrix.columns);
    }
    for (const auto& plain : contract.plain) {
        SCOPED_TRACE(plain.name);
        // Fatal, because the reads below need the tensor; it leaves this helper but not the
        // calling test.
        ASSERT_TRUE(checkpoint.has(plain.name));
        if (plain.dtype == v4layers::ContractDType::int64) {
            const auto table = checkpoint.tokenTable(plain.name);
            EXPECT_EQ(static_cast<std::int64_t>(table.size()), plain.shape[0]);
            EXPECT_EQ(static_cast<std::int64_t>(table.front().size()), plain.shape[1]);
            continue;
        }
        const v4reference::Matrix m = checkpoint.plain(plain.name);
        // A one-dimensional shape [n] is compared as a 1 × n matrix.
        const std::int64_t rows = plain.shape.size() == 1 ? 1 : plain.shape[0];
        EXPECT_EQ(m.rows, rows);
        EXPECT_EQ(m.cols, plain.shape.back());
    }
}

TEST(DeepSeekV4LayerContractTest, EveryKindNamesTheUnitCheckpointsTensors) {
    const auto& config = v4test::unitConfig();
    // The row count of the stored token table serves as the vocabulary, so the contract is held to
    // the checkpoint and not to the configuration.
    const auto vocabulary =
        static_cast<std::int64_t>(v4test::unitReferenceCheckpoint().tokenTable("layers.0.ffn.gate.tid2eid").size());
    const LayerContract hash =
        v4layers::hashWindowContract(DeepSeekV4HashWindowBlock::Geometry::make(config, 0), vocabulary);
    EXPECT_EQ(hash.matrices.size(), 8u);
    EXPECT_EQ(hash.plain.size(), 13u);
    expectInCheckpoint(hash);
    namespace Indexed = DeepSeekV4CompressedIndexedBlock;
    const LayerContract tokenHash = v4layers::compressedIndexedContract(
        Indexed::Geometry::make(config, 1, Indexed::RoutingKind::tokenHash), vocabulary);
    EXPECT_EQ(tokenHash.matrices.size(), 9u);
    EXPECT_EQ(tokenHash.plain.size(), 22u);
    // The routing tensor comes last: the token table for hash routing, the bias for learned
    // routing, which takes no vocabulary.
    EXPECT_EQ(tokenHash.plain.back().name, "layers.1.ffn.gate.tid2eid");
    expectInCheckpoint(tokenHash);
    const LayerContract learned = v4layers::compressedIndexedContract(
        Indexed::Geometry::make(config, 2, Indexed::RoutingKind::learned), std::nullopt);
    EXPECT_EQ(learned.plain.back().name, "layers.2.ffn.gate.bias");
    expectInCheckpoint(learned);
    const LayerContract ratio128 =
        v4layers::compressedLearnedContract(DeepSeekV4CompressedLearnedBlock::Geometry::make(config, 3));
    EXPECT_EQ(ratio128.matrices.size(), 8u);
    EXPECT_EQ(ratio128.plain.size(), 17u);
    expectInCheckpoint(ratio128);
}

}  // namespace contracttest
}  // namespace corvane
