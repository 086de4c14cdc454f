// The routed experts of one token or a block of tokens from the expert unit's tiles in place,
// through the routed step, against the gathered projections over the same backend: the same bits,
// in both input types, clipped or not, on one step reused from call to call.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"
#include "deepseek-v4/artifacts/testing/DeepSeekV4RoutedExpertsOverBackend.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "experts/testing/TileProjection.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using tensor::array;
using v4test::LayerUnit;

// Copies an array's values to the host. The data pointer is read as size() consecutive floats, so
// the array is first made contiguous and evaluated. Widening bfloat16 to float32 is exact, so the
// cast cannot hide a difference between two bfloat16 results.
std::vector<float> valuesOf(const array& a) {
    array f = tensor::contiguous(tensor::astype(a, tensor::float32));
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

// Runs each case through apply and applyStep with the same rows, selection, weights and backend,
// then compares the values exactly.
TEST_F(LayerUnit, TheSteppedRoutedExpertsGiveTheBitsOfTheGatheredProjections) {
    constexpr std::int64_t layer = 2;
    const std::int64_t hidden = config.hiddenSize;
    const std::int64_t experts = config.routedExpertCount;
    const std::int64_t k = config.expertsPerToken;
    struct Case {
        const char* name;
        std::int32_t tokens;
        tensor::Dtype type;
        float limit;
    };
    // Declared outside the loop on purpose: token count, type and clip change from case to case,
    // so anything the step keeps from one call must not affect the next.
    RoutedExpertStep step;
    for (const Case& c :
         {Case{"float32, clipped", 7, tensor::float32, 0.75f}, Case{"float32, no clip", 3, tensor::float32, 0.0f},
          Case{"bfloat16, clipped", 33, tensor::bfloat16, 0.75f},
          Case{"bfloat16, one expert for all", 5, tensor::bfloat16, 0.0f},
          Case{"float32, one token", 1, tensor::float32, 0.75f},
          Case{"bfloat16, one token", 1, tensor::bfloat16, 0.0f}}) {
        SCOPED_TRACE(c.name);
        // Seeding by token count makes a case repeatable. Both one-token cases use seed 1, so they
        // draw the same numbers and differ just in type and limit.
        std::mt19937 random(static_cast<std::uint32_t>(c.tokens));
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        std::uniform_real_distribution<float> weight(0.1f, 1.0f);
        std::vector<float> x(static_cast<std::size_t>(c.tokens * hidden));
        for (float& v : x) v = value(random);
        std::vector<float> w(static_cast<std::size_t>(c.tokens * k));
        for (float& v : w) v = weight(random);
        // The selection pattern is chosen by the case's name, so renaming that case would quietly
        // turn the shared expert off.
        const bool shared = std::string(c.name).find("one expert") != std::string::npos;
        ExpertSelection ids(static_cast<std::size_t>(c.tokens));
        for (std::int32_t t = 0; t < c.tokens; ++t) {
            // Token 2, slot 1 gets expert (6 + 5 + 2) % experts, that is 13 % experts. In the
            // shared case slot 0 is expert 1 for every token, while the other slots still follow
            // the formula.
            for (std::int64_t j = 0; j < k; ++j)
                ids[static_cast<std::size_t>(t)].push_back(shared && j == 0 ? 1 : (3 * t + 5 * j + 2) % experts);
        }
        // Values are drawn in float32 and then cast, so a bfloat16 case rounds them once and both
        // paths receive the same rounded rows. The weights below stay float32 in every case.
        const array input =
            tensor::astype(array(x.data(), {c.tokens, static_cast<std::int32_t>(hidden)}, tensor::float32), c.type);
        const array weights = array(w.data(), {c.tokens, static_cast<std::int32_t>(k)}, tensor::float32);
        const auto unit = layerUnit(layer);
        const auto backend = v4test::unitExperts(unit, expertUnit(layer));
        // Wraps the same backend that applyStep reads directly, so a mismatch points to how the
        // products are computed and not to different tiles.
        testing::TileProjectionBackend projections(*backend);
        const std::vector<float> gathered =
            valuesOf(DeepSeekV4RoutedExperts::apply(input, layer, ids, weights, projections, c.limit));
        const std::vector<float> tiled =
            valuesOf(DeepSeekV4RoutedExperts::applyStep(input, layer, ids, weights, *backend, step, c.limit));
        // Exact equality rather than a band: a change in the order of the floating-point sums on
        // one path can fail here.
        EXPECT_EQ(tiled, gathered);
        // valuesOf has evaluated both results by now, so no tile may still be held for pending
        // work.
        EXPECT_EQ(backend->heldTileCount(), 0);
    }
}

// The unit's tiles, but with a projection's format changed as a damaged artifact's would state it.
class RestatedTiles final : public RoutedExpertTiles {
public:
    // Keeps a reference to the wrapped tiles, which must therefore outlive this object.
    RestatedTiles(RoutedExpertTiles& tiles, ExpertProjection projection, std::int64_t rowsPerTile)
        : tiles_(tiles), projection_(projection), rowsPerTile_(rowsPerTile) {}
    // Changes the stated row count of one projection and passes the other formats through. For
    // widerDown below, w2 reports twice the hidden width while w1 and w3 report what the backend
    // states.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override {
        ExpertTileFormat format = tiles_.tileFormat(layer, projection);
        if (projection == projection_) format.rowsPerTile = rowsPerTile_;
        return format;
    }
    // Reads are forwarded unchanged, so one that got past the format check would still reach the
    // backend and appear in its counts.
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const std::vector<std::int64_t>& experts) override {
        tiles_.prefetchTiles(layer, projections, experts);
    }
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        tiles_.forEachLandedGroup(layer, projection, experts, compute);
    }

private:
    RoutedExpertTiles& tiles_;
    ExpertProjection projection_;
    std::int64_t rowsPerTile_;
};

// Rows of another type, and tiles whose projections do not chain over the rows (a w2 wider than the
// hidden width, which one token's result could not hold), are refused before any read.
TEST_F(LayerUnit, TheSteppedRoutedExpertsRefuseOtherRowsBeforeAnyRead) {
    constexpr std::int64_t layer = 2;
    const auto hidden = static_cast<std::int32_t>(config.hiddenSize);
    const auto k = static_cast<std::int32_t>(config.expertsPerToken);
    const auto unit = layerUnit(layer);
    const auto backend = v4test::unitExperts(unit, expertUnit(layer));
    // w1's row count is the width that w3 is measured against: half of it makes w3 disagree with
    // w1.
    const std::int64_t inner = backend->tileFormat(layer, ExpertProjection::w1).rowsPerTile;
    RestatedTiles widerDown(*backend, ExpertProjection::w2, 2 * config.hiddenSize);
    RestatedTiles narrowerUp(*backend, ExpertProjection::w3, inner / 2);
    struct Case {
        const char* name;
        std::int32_t tokens;
        tensor::Dtype type;
        RoutedExpertTiles* tiles;
        std::string message;
    };
    const std::string chain = "layer 2's expert projections do not chain over [";
    for (const Case& c : {
             Case{"float16 rows", 2, tensor::float16, backend.get(),
                  "the tiled routed experts take bfloat16 or float32 rows, got float16"},
             Case{"one token, a wider w2", 1, tensor::float32, &widerDown,
                  chain + "1, " + std::to_string(hidden) + "] rows"},
             Case{"a block, a narrower w3", 4, tensor::bfloat16, &narrowerUp,
                  chain + "4, " + std::to_string(hidden) + "] rows"},
         }) {
        SCOPED_TRACE(c.name);
        const array input = tensor::zeros({c.tokens, hidden}, c.type);
        // Every slot names expert 0, and the exact message compared below shows that the refusal
        // comes from the rows or the formats, not from the selection.
        const ExpertSelection ids(static_cast<std::size_t>(c.tokens),
                                  std::vector<std::int64_t>(static_cast<std::size_t>(k), 0));
        const array weights = tensor::ones({c.tokens, k}, tensor::float32);
        RoutedExpertStep step;
        EXPECT_EQ(v4test::refusal(
                      [&] { (void)DeepSeekV4RoutedExperts::applyStep(input, layer, ids, weights, *c.tiles, step, 0); }),
                  c.message);
        // The three cases share one backend, so a zero here also covers the cases run before.
        EXPECT_EQ(backend->counts().tileReads, 0);
    }
}

}  // namespace
}  // namespace corvane
