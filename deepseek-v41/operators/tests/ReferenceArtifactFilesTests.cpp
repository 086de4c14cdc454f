/*
 * Compares tensors that the reference reader decodes from an artifact on disk with the in-memory
 * plan. Plain tensors and a block matrix are checked against values the test support derives from
 * the plan. Expert weights and engram rows are instead decoded here from the plan's raw bytes with
 * the reference number formats. The value comparisons use exact equality, so one wrong byte offset
 * or scale is enough to fail.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41ArtifactFiles.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"

namespace corvane {
namespace {

// The reference reads the written artifact itself; what it decodes equals the plan the files were
// written from.
TEST(V41ReferenceArtifactFilesTest, TensorsReadFromTheFilesEqualThePlan) {
    const v41reference::V41ArtifactFiles files(v41testing::goodArtifact());
    const auto& m = v41test::plannedMatrix("layers00", DeepSeekV41BlockMatrix::attentionQueryDown);
    EXPECT_EQ(files.blockMatrix("layers00", m.name).values, v41test::referenceWeights(m).values);
    for (const std::string name : {"layers.1.engram.q_weight", "layers.1.attn.attn_sink"})
        EXPECT_EQ(files.plain("layers01", name).values, v41test::plainTensor("layers01", name).matrix.values) << name;
    EXPECT_EQ(files.plain("global00", "norm.weight").values,
              v41test::plainTensor("global00", "norm.weight").matrix.values);
    EXPECT_EQ(files.plain("global00", "embed.weight").rows, 256);

    const auto& unit = v41test::tinyPlan().unit("layers01");
    const v41generator::PlannedExperts* gate = unit.projection(DeepSeekV41ExpertProjection::gate);
    // An assertion that ends the test is needed here, because the pointer is dereferenced in the
    // loop below.
    ASSERT_NE(gate, nullptr);
    // The first and last entries of the expert order cover both ends of it.
    for (const std::int64_t expert : {unit.expertOrder.front(), unit.expertOrder.back()}) {
        const auto packed = gate->packed(expert);
        const auto scales = gate->scales(expert);
        std::vector<double> expected;
        for (std::int64_t r = 0; r < gate->rowsPerMember; ++r) {
            // Each code takes half a byte and each scale covers 32 columns, so row r starts at
            // byte r * cols / 2 and at scale r * cols / 32. With 64 columns, row 2 starts at byte
            // 64 and scale 4.
            const auto row =
                v41reference::decodeMXFP4Row(std::span(packed).subspan(static_cast<std::size_t>(r * gate->cols / 2),
                                                                       static_cast<std::size_t>(gate->cols / 2)),
                                             std::span(scales).subspan(static_cast<std::size_t>(r * gate->cols / 32),
                                                                       static_cast<std::size_t>(gate->cols / 32)),
                                             gate->cols);
            expected.insert(expected.end(), row.begin(), row.end());
        }
        EXPECT_EQ(files.expert("layers01", "w1", expert).values, expected) << expert;
    }

    const auto& table = *unit.engram;
    // These are table row numbers, while the result is indexed by place in this list; read.row(2)
    // is therefore the table's last row.
    const std::vector<std::int64_t> rows{0, 5, static_cast<std::int64_t>(table.tableRows) - 1};
    const auto read = files.engramRows("layers01", rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto r = static_cast<std::size_t>(rows[i]);
        const auto expected =
            v41reference::decodeScaledE4M3Rows(std::span(table.values)
                                                   .subspan(r * static_cast<std::size_t>(table.rowValueBytes),
                                                            static_cast<std::size_t>(table.rowValueBytes)),
                                               std::span(table.scales)
                                                   .subspan(r * static_cast<std::size_t>(table.rowScaleBytes),
                                                            static_cast<std::size_t>(table.rowScaleBytes)),
                                               1, table.rowValueBytes);
        EXPECT_EQ(read.row(static_cast<std::int64_t>(i)), expected) << rows[i];
    }
    EXPECT_THROW((void)files.plain("layers01", "no.such.tensor"), std::runtime_error);
}

}  // namespace
}  // namespace corvane
