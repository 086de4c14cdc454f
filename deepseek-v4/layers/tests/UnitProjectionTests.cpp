// The layer unit's grouped block-FP8 product against the operators' product, its refusals
// of bad groups, and when it evaluates: at once over streamed weights, lazily over pinned ones.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <variant>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/LayerUnitProjections.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using v4test::LayerUnit;

// Both tests work on this one matrix. Its name is the key into the unit's matrix table, where at()
// throws if it is absent.
const std::string wqA = "layers.0.attn.wq_a.weight";
// The cancellation check handed to the unit's calls; it returns without throwing, so it never
// stops one.
const auto uncancelled = [] {};

// Sizes come from the artifact's own layout, so the tests follow whatever geometry the fixture's
// unit holds.
std::int64_t rowsOf(const DeepSeekV4LayerArtifact& unit) { return unit.matrices().at(wqA).layout.geometry.rows; }
std::int64_t colsOf(const DeepSeekV4LayerArtifact& unit) { return unit.matrices().at(wqA).layout.geometry.cols; }

TEST_F(LayerUnit, GroupedProjectionEqualsTheOperatorsProductAndRefusesBadGroups) {
    const auto unit = layerUnit(0);
    const std::int64_t r = rowsOf(*unit);
    const std::int64_t c = colsOf(*unit);
    const tensor::array x =
        tensor::random::uniform(tensor::array(-1.0f), tensor::array(1.0f), {2, static_cast<std::int32_t>(c)},
                                tensor::float32, tensor::random::key(3));
    // The reference product uses weights loaded through the same unit, leaving the route of the
    // product as the difference under test.
    const auto weights = unit->loadBlockFP8(wqA, r, c, uncancelled).weights;
    const auto expected =
        deepseekV4::hostFloats(DeepSeekV4BlockFP8LinearReference::apply(x, weights, 128, 128, 128, {}, nullptr, false));

    // Fixes everything except the input and the group count, so the refusals below depend on those
    // two alone.
    const auto project = [&](const tensor::array& in, std::int64_t groups) {
        return unit->groupedBlockFP8Linear(in, wqA, r, c, groups, {}, uncancelled);
    };
    // With one group, [2, c] becomes [2, 1, c] with its values in the same order, so the flattened
    // results can be compared directly.
    const tensor::array grouped = tensor::reshape(x, {2, 1, static_cast<std::int32_t>(c)});
    EXPECT_EQ(deepseekV4::hostFloats(project(grouped, 1)), expected);

    // Returns the message of a Configuration error alone. Another DeepSeekV4Error gives "<case>"
    // and a call that succeeds gives "<no error>", so a failed comparison tells which happened.
    const auto configuration = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const DeepSeekV4Error& error) {
            return std::holds_alternative<DeepSeekV4Error::Configuration>(error.errorCase()) ? error.message()
                                                                                             : "<case>";
        }
        return std::string("<no error>");
    };
    const std::string expectedText = "grouped block-FP8 input must be [tokens, groups, " + std::to_string(c) +
                                     "] and output rows must divide by groups; got ";
    const std::string rowsText = std::to_string(r) + " rows, and ";
    // The input shape does match three groups here, so the expected refusal rests on the output
    // rows not dividing by 3.
    EXPECT_EQ(configuration([&] {
                  (void)project(tensor::ones({2, 3, static_cast<std::int32_t>(c)}, tensor::float32), 3);
              }),
              expectedText + "[2, 3, " + std::to_string(c) + "], " + rowsText + "3 groups");
    // The ungrouped input has two axes where three are required.
    EXPECT_EQ(configuration([&] { (void)project(x, 1); }),
              expectedText + "[2, " + std::to_string(c) + "], " + rowsText + "1 groups");
    // The middle axis is 1 while two groups are asked for.
    EXPECT_EQ(configuration([&] { (void)project(grouped, 2); }),
              expectedText + "[2, 1, " + std::to_string(c) + "], " + rowsText + "2 groups");
}

TEST_F(LayerUnit, AProjectionEvaluatesAtOnceOnlyOverStreamedWeights) {
    struct Case {
        const char* name;
        std::uint64_t tierBytes;
        bool evaluates;
    };
    const Case cases[] = {
        // The tier refuses the matrix: its read buffer goes back once the product is evaluated.
        {"streamed", 16, true},
        // The tier keeps the matrix: the product stays lazy.
        {"pinned", std::uint64_t{1} << 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto unit = layerUnit(0);
        // Attached before the load, because residentTierOwns reports whether that load's matrix
        // went to the tier.
        unit->attachPinnedTier(
            std::make_shared<DeepSeekV4PinnedWeightCache>(std::set<std::int64_t>{0}, c.tierBytes, false));
        const std::int64_t r = rowsOf(*unit);
        const std::int64_t columns = colsOf(*unit);
        // Confirms that the byte budget had its intended effect before the timing of the
        // evaluation is judged.
        EXPECT_EQ(unit->loadBlockFP8(wqA, r, columns, uncancelled).residentTierOwns, !c.evaluates);
        // Counted after the load, so a wait during loading is not mistaken for one made by the
        // product.
        const auto waitsBefore = phases->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count;
        const tensor::array y =
            unit->groupedBlockFP8Linear(tensor::ones({1, 1, static_cast<std::int32_t>(columns)}, tensor::float32), wqA,
                                        r, columns, 1, {}, uncancelled);
        // Works in both directions: the streamed product must raise the wait count, and the pinned
        // one must leave it as it was. Nothing may evaluate y before this line, or a lazy product
        // could look like an eager one.
        EXPECT_EQ(phases->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count > waitsBefore, c.evaluates);
        // The group axis is folded away: one token and one group give [1, r].
        EXPECT_EQ(deepseekV4::extents(y), (std::vector<std::int64_t>{1, r}));
    }
}

}  // namespace
}  // namespace corvane
