/*
 * Checks RMS norm, token embedding and Engram against reference arithmetic or against rows loaded
 * one at a time, and pins the error kind and text of their refusals. The embedding tests read a
 * generated artifact through openGlobal. The Engram tests take weights and sizes from EngramBlock
 * and table rows from PlannedRows, which counts its calls; the geometry tests need that count to
 * stay at zero, which shows that validation runs before a row is fetched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "deepseek-v41/artifact/testing/V41UnitFileOpening.hpp"
#include "deepseek-v41/operators/DeepSeekV41Embedding.hpp"
#include "deepseek-v41/operators/DeepSeekV41Engram.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

using v41test::expectRefusal;
using v41test::hostDoubles;
using v41test::relativeDifference;

// ---- RMS norm ---------------------------------------------------------------------------------------

TEST(V41RMSNormTest, MatchesTheReferenceAndKeepsTheInputDtype) {
    const auto x = v41test::seeded(21, {3, 64}, -4, 4);
    const auto w = v41test::seeded(22, {64}, 0.5, 1.5);
    const tensor::array ours = DeepSeekV41RMSNorm::apply(x.array, w.array, 1e-6f);
    EXPECT_LE(relativeDifference(ours, v41reference::rmsNorm(x.matrix, w.matrix.values, 1e-6)), 1e-5);
    // The weight stays float32, so ordinary type promotion would give a float32 result; the
    // operator has to return to the input's dtype.
    const tensor::array half = DeepSeekV41RMSNorm::apply(tensor::astype(x.array, tensor::bfloat16), w.array, 1e-6f);
    EXPECT_EQ(half.dtype(), tensor::bfloat16);
}

TEST(V41RMSNormTest, RefusesMismatchedWeightsAndBadEpsilons) {
    using E = DeepSeekV41Error;
    const tensor::array x = tensor::zeros({2, 8}, tensor::float32);
    expectRefusal<E, E::Configuration>([&] { (void)DeepSeekV41RMSNorm::apply(x, tensor::ones({9}), 1e-6f); },
                                       "RMS norm weight [9] does not match input [2, 8]", "wider weight");
    // Eight values in a [1, 8] shape would broadcast over the input without an error, so the rank
    // has to be checked as well as the length.
    expectRefusal<E, E::Configuration>(
        [&] {
            (void)DeepSeekV41RMSNorm::apply(x, tensor::ones({1, 8}), 1e-6f);
        },
        "RMS norm weight [1, 8] does not match input [2, 8]", "2-D weight");
    expectRefusal<E, E::Configuration>([&] { (void)DeepSeekV41RMSNorm::apply(x, tensor::ones({8}), 0.0f); },
                                       "RMS norm epsilon must be finite and positive, got 0", "zero epsilon");
    // NaN makes ordered comparisons false, so a check for epsilon <= 0 alone would let it through.
    expectRefusal<E, E::Configuration>([&] { (void)DeepSeekV41RMSNorm::apply(x, tensor::ones({8}), NAN); },
                                       "RMS norm epsilon must be finite and positive, got nan", "NaN epsilon");
    // A positive subnormal epsilon is accepted.
    EXPECT_NO_THROW((void)DeepSeekV41RMSNorm::apply(x, tensor::ones({8}), 1e-40f));
}

// ---- embedding ----------------------------------------------------------------------------------------

std::shared_ptr<DeepSeekV41GlobalArtifact> openGlobal() {
    const auto& root = v41testing::goodArtifact();
    return DeepSeekV41GlobalArtifact::openRooted(
        v41testing::manifestText(root, "global00"), "global00", v41testing::rootedAccess(root),
        v41testing::goodPlan().sourceRepository, v41testing::goodPlan().sourceRevision, 64);
}

TEST(V41EmbeddingTest, RowsComeInTokenOrderAndRepeatedIdsShareOneRead) {
    const auto global = openGlobal();
    int checks = 0;
    const DeepSeekV41GlobalArtifact::CancellationCheck check = [&] { ++checks; };
    const tensor::array e = DeepSeekV41Embedding::embed({5, 7, 5}, *global, check);
    const auto record = global->tensorLayout(DeepSeekV41GlobalTensor::embed);
    const std::int64_t D = record.second[1];
    // This must be fatal, because the slices below assume exactly three rows of D values.
    ASSERT_EQ(e.shape(), (tensor::Shape{3, static_cast<int>(D)}));
    const tensor::array alone5 = v41::loadEmbeddingRow(*global, 5);
    const tensor::array alone7 = v41::loadEmbeddingRow(*global, 7);
    const auto rows = hostDoubles(e);
    const auto five = hostDoubles(alone5);
    const auto seven = hostDoubles(alone7);
    // Each slice is one row of the flat result: rows 0 and 2 must equal id 5 loaded alone, and row
    // 1 must equal id 7. Equality is exact, with no tolerance between the two loading paths.
    EXPECT_EQ(std::vector<double>(rows.begin(), rows.begin() + D), five);
    EXPECT_EQ(std::vector<double>(rows.begin() + D, rows.begin() + 2 * D), seven);
    EXPECT_EQ(std::vector<double>(rows.begin() + 2 * D, rows.end()), five);
    // The single-row loads above take no callback, so this count comes from embed alone. It is a
    // lower bound, which leaves room for more frequent checks.
    EXPECT_GE(checks, 3);
}

TEST(V41EmbeddingTest, EmptyListsAndBadExpansionsAreRefusedBeforeAnyRead) {
    using E = DeepSeekV41Error;
    const auto global = openGlobal();
    int checks = 0;
    const DeepSeekV41GlobalArtifact::CancellationCheck check = [&] { ++checks; };
    expectRefusal<E, E::Configuration>([&] { (void)DeepSeekV41Embedding::embed({}, *global, check); },
                                       "cannot embed an empty token sequence", "empty");
    EXPECT_EQ(checks, 0);
    const tensor::array e = v41test::seeded(23, {2, 8}).array;
    const tensor::array copies = DeepSeekV41Embedding::expand(e, 4);
    ASSERT_EQ(copies.shape(), (tensor::Shape{2, 4, 8}));
    const auto values = hostDoubles(copies);
    const auto original = hostDoubles(e);
    // Copy m of token t starts at (t * 4 + m) * 8 in the flat result. For t = 1, m = 2, d = 3 that
    // is index 51, which must equal index 11 of the original.
    for (int t = 0; t < 2; ++t)
        for (int m = 0; m < 4; ++m)
            for (int d = 0; d < 8; ++d)
                EXPECT_EQ(values[static_cast<std::size_t>((t * 4 + m) * 8 + d)],
                          original[static_cast<std::size_t>(t * 8 + d)]);
    expectRefusal<E, E::Configuration>(
        [&] { (void)DeepSeekV41Embedding::expand(e, 0); },
        "embedding must be [tokens, hidden] with a positive multiplicity; got [2, 8] and 0", "M = 0");
}

// ---- Engram -------------------------------------------------------------------------------------------

// Rows of the generated block's Engram table, served as the model artifact serves them.
class PlannedRows : public DeepSeekV41EngramRowProvider {
public:
    // Keeps a reference, so the table must outlive the provider.
    explicit PlannedRows(const v41generator::PlannedEngram& table) : table_(table) {}
    // Concatenates raw bytes in the order asked for and repeats a row that is asked for twice, so
    // output row i belongs to rowNumbers[i]. Row numbers are not checked here; each must lie
    // within the table.
    std::pair<tensor::array, tensor::array> rows(const std::vector<std::int64_t>& rowNumbers) override {
        ++calls;
        std::vector<std::uint8_t> values, scales;
        for (const std::int64_t r : rowNumbers) {
            const auto v = table_.values.begin() + r * table_.rowValueBytes;
            values.insert(values.end(), v, v + table_.rowValueBytes);
            const auto s = table_.scales.begin() + r * table_.rowScaleBytes;
            scales.insert(scales.end(), s, s + table_.rowScaleBytes);
        }
        // Replaces the first value byte of the first requested row, so the request must not be
        // empty. 0x7F is a NaN in E4M3FN.
        if (poison) values[0] = 0x7F;
        const int n = static_cast<int>(rowNumbers.size());
        return {tensor::array(values.data(), {n, static_cast<int>(table_.rowValueBytes)}, tensor::uint8),
                tensor::array(scales.data(), {n, static_cast<int>(table_.rowScaleBytes)}, tensor::uint8)};
    }
    int calls = 0;
    bool poison = false;

private:
    const v41generator::PlannedEngram& table_;
};

// Members initialize in declaration order and later ones use earlier ones: Hd reads unit, R reads
// wkv and Hd, and weights is built from wkv. Moving a member above one it uses would read it
// before it is set.
struct EngramBlock {
    const v41generator::PlannedUnit& unit = v41test::tinyPlan().unit("layers01");
    const v41generator::PlannedMatrix& wkv = v41test::plannedMatrix("layers01", DeepSeekV41BlockMatrix::engramKeyValue);
    std::int64_t M = v41test::tinyPlan().inference["hc_mult"].get<std::int64_t>();
    std::int64_t D = v41test::tinyPlan().inference["dim"].get<std::int64_t>();
    std::int64_t Hd = unit.engram->rowValueBytes;
    // The key-value matrix takes a token's R rows laid end to end, so it has R * Hd columns. For
    // example, 256 columns with a head dimension of 64 would mean 4 rows per token.
    std::int64_t R = wkv.cols / Hd;
    // inputs() hands out a pointer to this member, so the block has to outlive the Inputs made
    // from it.
    BlockFP8Weights weights = v41test::weights(wkv);

    v41reference::Matrix plain(const std::string& suffix) const {
        return v41test::plainTensor("layers01", "layers.1." + suffix).matrix;
    }
    tensor::array plainArray(const std::string& suffix) const {
        return v41test::plainTensor("layers01", "layers.1." + suffix).array;
    }
    // The block's Engram inputs over `stream` [T, M, D] with these row indices.
    DeepSeekV41Engram::Inputs inputs(const tensor::array& stream,
                                     const std::vector<std::vector<std::int64_t>>& indices) const {
        // The initializers are positional. q_weight comes before k_weight and both must have shape
        // [M, D], so swapping them would pass the geometry check and only change the numbers.
        // Liveness starts unset, which leaves every token live.
        return DeepSeekV41Engram::Inputs{
            stream, indices,      &weights, plainArray("engram.q_weight"), plainArray("engram.k_weight"), D, M,
            1e-6f,  std::nullopt, Hd};
    }
};

TEST(V41EngramTest, ForwardMatchesTheReferenceOnGeneratedRows) {
    const EngramBlock block;
    const std::int64_t T = 3;
    std::vector<std::vector<std::int64_t>> indices;
    for (std::int64_t t = 0; t < T; ++t) {
        indices.emplace_back();
        // Gives the tokens different starting rows, all from 0 to 49: token 1 at position 2 takes
        // (7 + 6) % 50 = 13. The table therefore needs at least 50 rows.
        for (std::int64_t r = 0; r < block.R; ++r) indices.back().push_back((t * 7 + r * 3) % 50);
    }
    const auto stream =
        v41test::seeded(24, {static_cast<int>(T), static_cast<int>(block.M), static_cast<int>(block.D)});
    for (const bool masked : {false, true}) {
        DeepSeekV41Engram::Inputs in = block.inputs(stream.array, indices);
        if (masked) in.liveness = std::vector<bool>{true, false, true};
        PlannedRows provider(*block.unit.engram);
        // Tolerance: one operator on equal quantized inputs (float32 projection, so that no bfloat16
        // rounding of the projection sits between the two).
        const tensor::array ours = DeepSeekV41Engram::forward(in, provider, tensor::float32);
        v41reference::EngramInputs ref;
        // The reference takes the stream in two dimensions, with M consecutive rows per token. The
        // flat values are already in that order, so only the shape changes.
        ref.stream = v41reference::Matrix{T * block.M, block.D, stream.matrix.values};
        ref.rows = v41reference::Matrix::zeros(T, block.R * block.Hd);
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t r = 0; r < block.R; ++r) {
                const std::int64_t row = indices[static_cast<std::size_t>(t)][static_cast<std::size_t>(r)];
                // One scale byte serves 32 values, so the scale offset is the value offset divided
                // by 32. For row 13 and a head dimension of 64, values start at 832 and scales at
                // 26, with 2 scale bytes.
                const auto decoded = v41reference::decodeScaledE4M3Rows(
                    std::span(block.unit.engram->values)
                        .subspan(static_cast<std::size_t>(row * block.Hd), static_cast<std::size_t>(block.Hd)),
                    std::span(block.unit.engram->scales)
                        .subspan(static_cast<std::size_t>(row * block.Hd / 32),
                                 static_cast<std::size_t>(block.Hd / 32)),
                    1, block.Hd);
                // The R decoded rows sit side by side in the token's reference row, position r
                // starting at r * Hd. They are rounded to bfloat16 so that both sides start from
                // equal row values.
                for (std::int64_t k = 0; k < block.Hd; ++k)
                    ref.rows.at(t, r * block.Hd + k) = v41reference::roundToBF16(decoded[static_cast<std::size_t>(k)]);
            }
        ref.keyValue = v41test::referenceWeights(block.wkv);
        ref.queryWeight = block.plain("engram.q_weight");
        ref.keyWeight = block.plain("engram.k_weight");
        ref.multiplicity = block.M;
        ref.epsilon = 1e-6;
        if (masked) ref.liveness = {true, false, true};
        EXPECT_LE(relativeDifference(ours, v41reference::engram(ref)), 1e-5) << (masked ? "masked" : "live");
        if (masked) {
            // The silenced token keeps its stream exactly.
            const auto values = hostDoubles(ours);
            // A token covers M * D values, so token 1 runs from width to 2 * width. The comparison
            // is exact: its values must pass through, not be recomputed to something close.
            const std::size_t width = static_cast<std::size_t>(block.M * block.D);
            EXPECT_EQ(
                std::vector<double>(values.begin() + width, values.begin() + 2 * width),
                std::vector<double>(stream.matrix.values.begin() + width, stream.matrix.values.begin() + 2 * width));
        }
    }
}

TEST(V41EngramTest, GateOfSignedZeros) {
    // An input of 4 must give sigmoid(2), about 0.881, the sigmoid of its square root. At zero the
    // sign bit decides: -0.0 must land below one half and 0.0 above it, which a test for x < 0
    // could not tell apart.
    const auto gates = hostDoubles(DeepSeekV41Engram::gate(v41test::floats({0.0f, -0.0f, 4.0f, -1e-9f}, {4})));
    EXPECT_NEAR(gates[0], v41reference::engramGate(0.0), 1e-7);
    EXPECT_NEAR(gates[1], v41reference::engramGate(-0.0), 1e-7);
    EXPECT_LT(gates[1], 0.5);
    EXPECT_GT(gates[0], 0.5);
    EXPECT_NEAR(gates[2], 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
}

TEST(V41EngramTest, GeometryRefusalsComeBeforeAnyRowIsRead) {
    using E = DeepSeekV4Error;
    const EngramBlock block;
    // Every case starts from a fresh, valid two-token input and then changes one property, so the
    // message shows which check fired.
    const auto make = [&] {
        std::vector<std::vector<std::int64_t>> indices(2,
                                                       std::vector<std::int64_t>(static_cast<std::size_t>(block.R), 1));
        return block.inputs(tensor::zeros({2, static_cast<int>(block.M), static_cast<int>(block.D)}), indices);
    };
    const std::string M = std::to_string(block.M), D = std::to_string(block.D), R = std::to_string(block.R),
                      Hd = std::to_string(block.Hd);
    struct Case {
        std::string name;
        std::function<void(DeepSeekV41Engram::Inputs&)> change;
        std::string message;
    };
    const BlockFP8Weights other =
        BlockFP8Weights::copying(std::vector<std::uint8_t>(static_cast<std::size_t>(32 * 32), 0x38),
                                 std::vector<std::uint8_t>(1, 127), 32, 32, 32, 32);
    const std::vector<Case> cases{
        {"head dimension 48", [](auto& in) { in.headDimension = 48; },
         "Engram geometry must be positive and epsilon finite; got dimension " + D + ", multiplicity " + M +
             ", head dimension 48, epsilon 1e-06"},
        {"stream of another width",
         [](auto& in) {
             // The token count stays at 2 and still agrees with the index lists, so the other two
             // dimensions are what fails.
             in.stream = tensor::zeros({2, 1, 3});
         },
         "Engram input must be [tokens, " + M + ", " + D + "]; got [2, 1, 3]"},
        {"one index list short", [](auto& in) { in.rowIndices.pop_back(); },
         "Engram row indices cover 1 tokens for a 2-token input"},
        {"ragged rows", [](auto& in) { in.rowIndices[1].push_back(3); },
         "every Engram token must address the same positive number of rows"},
        {"wkv of another shape", [&](auto& in) { in.keyValue = &other; },
         "Engram wkv must be [" + D + " * (" + M + " + 1), " + R + " * " + Hd + "]; got [32, 32]"},
        {"q weight transposed",
         [&](auto& in) {
             // This case needs D and M to differ; with equal sizes the transposed shape would be
             // valid.
             in.queryWeight = tensor::zeros({static_cast<int>(block.D), static_cast<int>(block.M)});
         },
         "Engram q_weight and k_weight must be [" + M + ", " + D + "]; got [" + D + ", " + M + "] and [" + M + ", " +
             D + "]"},
        {"short liveness mask", [](auto& in) { in.liveness = std::vector<bool>{true}; },
         "the Engram liveness mask has 1 entries for 2 tokens"}};
    for (const auto& c : cases) {
        auto in = make();
        c.change(in);
        PlannedRows provider(*block.unit.engram);
        expectRefusal<E, E::Configuration>([&] { (void)DeepSeekV41Engram::forward(in, provider, tensor::bfloat16); },
                                           c.message, c.name);
        EXPECT_EQ(provider.calls, 0) << c.name;
    }
}

TEST(V41EngramTest, AWkvOffTheGridIsRefusedBeforeAnyRowIsRead) {
    const EngramBlock block;
    const std::int64_t rows = block.wkv.rows, cols = block.wkv.cols;
    // The shape is that of the real wkv, so the shape check passes and the 64 grid is what gets
    // refused. Partial blocks round up: 65 rows would give (65 + 63) / 64 = 2 block rows.
    const BlockFP8Weights coarse = BlockFP8Weights::copying(
        std::vector<std::uint8_t>(static_cast<std::size_t>(rows * cols), 0x38),
        std::vector<std::uint8_t>(static_cast<std::size_t>(((rows + 63) / 64) * ((cols + 63) / 64)), 127), rows, cols,
        64, 64);
    std::vector<std::vector<std::int64_t>> indices(1, std::vector<std::int64_t>(static_cast<std::size_t>(block.R), 2));
    auto in = block.inputs(tensor::zeros({1, static_cast<int>(block.M), static_cast<int>(block.D)}), indices);
    in.keyValue = &coarse;
    PlannedRows provider(*block.unit.engram);
    expectRefusal<DeepSeekV4Error, DeepSeekV4Error::UnsupportedArchitecture>(
        [&] { (void)DeepSeekV41Engram::forward(in, provider, tensor::bfloat16); },
        "block-FP8 linear weights must use a 32x32 scale grid; got 64x64", "64 grid");
    EXPECT_EQ(provider.calls, 0);
}

TEST(V41EngramTest, NonFiniteRowCodesAreRefusedWhenAsked) {
    const EngramBlock block;
    std::vector<std::vector<std::int64_t>> indices(1, std::vector<std::int64_t>(static_cast<std::size_t>(block.R), 2));
    PlannedRows provider(*block.unit.engram);
    // Both calls below receive the poisoned byte and differ only in the last argument of
    // decodeRows, which turns the check for non-finite codes on or off.
    provider.poison = true;
    expectRefusal<DeepSeekV4Error, DeepSeekV4Error::Configuration>(
        [&] { (void)DeepSeekV41Engram::decodeRows(indices, provider, 1, block.R, block.Hd, true); },
        "an Engram row contains a non-finite E4M3FN code", "0x7F");
    // With the check off the same bytes raise no error, so a caller that passes false must be
    // prepared for NaN in the decoded rows.
    EXPECT_NO_THROW((void)DeepSeekV41Engram::decodeRows(indices, provider, 1, block.R, block.Hd, false));
}

}  // namespace
}  // namespace corvane
