// The routed half on the one-token step (grouped products over the expert tiles where they landed)
// against the ordinary forward's per-expert products summed over the slot axis: bit for bit for
// every landing order, on the unit block's streamed reads and at twenty experts a dispatch over
// in-memory experts handed out in planted orders.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "deepseek-v41/operators/tests/V41ExpertTestSupport.hpp"
#include "deepseek-v41/operators/tests/V41RefusalTestSupport.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"

namespace corvane {
namespace {

using namespace v41test;
using tensor::array;
using Ids = std::vector<std::vector<std::int64_t>>;

// One routed batch: row t of x belongs to ids[t], and the weight of its choice j is weights[t * k
// + j].
struct Routing {
    array x = array(0.0f);  // [T, hidden], float32 or bfloat16
    Ids ids;
    std::vector<float> weights;  // T·k
};

// Token t takes experts (3t + 7j) mod E for j < k (distinct while k <= E and gcd(7, E) = 1).
Routing routing(std::int64_t tokens, std::int64_t k, std::int64_t experts, std::int64_t hidden, bool bfloat16) {
    Routing r;
    // Fixed seeds make repeated calls with the same arguments give the same batch.
    const Seeded x = seeded(51, {static_cast<int>(tokens), static_cast<int>(hidden)}, -2, 2);
    r.x = bfloat16 ? tensor::astype(x.array, tensor::bfloat16) : x.array;
    std::mt19937 engine(52);
    std::uniform_real_distribution<float> weight(0.1f, 1.0f);
    for (std::int64_t t = 0; t < tokens; ++t) {
        std::vector<std::int64_t> row;
        for (std::int64_t j = 0; j < k; ++j) {
            // With 24 experts, token 1 gets 3, 10, 17, 0, 7 and so on; the remainder wraps at the
            // fourth choice, so the ids do not arrive in ascending order.
            row.push_back((3 * t + 7 * j) % experts);
            r.weights.push_back(weight(engine));
        }
        r.ids.push_back(row);
    }
    return r;
}

// The expected side: the ordinary forward returns one row per token and slot as [T, k, hidden],
// and summing over axis 1 leaves one row per token. Reading ids.front() requires at least one
// token.
std::vector<float> ordinarySums(const Routing& r, DeepSeekV41RoutedExpertSource& source,
                                DeepSeekV41ExpertActivation activation, float limit) {
    const auto tokens = static_cast<int>(r.ids.size());
    const auto k = static_cast<int>(r.ids.front().size());
    const array weights(r.weights.data(), {tokens, k}, tensor::float32);
    return hostFloats(tensor::sum(
        DeepSeekV41RoutedExperts::expertOutputs(r.x, r.ids, weights, source, activation, limit, false, nullptr), 1));
}

// The tested side. The step reads its input from host memory as float32 with the activation round
// trip already applied, so that is done here first. The shape then carries whether the original
// input was bfloat16 and whether the FP8 round trip is on, since neither can be seen from the
// float32 values.
std::vector<float> stepSums(const Routing& r, DeepSeekV41RoutedExpertSource& source,
                            DeepSeekV41ExpertActivation activation, float limit, std::int64_t hidden,
                            std::int64_t width, RoutedExpertStep& step) {
    const std::vector<float> input = hostFloats(
        tensor::astype(DeepSeekV41ExpertActivations::apply(r.x, false, nullptr, activation), tensor::float32));
    const DeepSeekV41RoutedExperts::StepShape shape{0,
                                                    hidden,
                                                    width,
                                                    limit,
                                                    r.x.dtype() == tensor::bfloat16,
                                                    activation == DeepSeekV41ExpertActivation::referenceFP8};
    return hostFloats(DeepSeekV41RoutedExperts::stepSums(step, source, shape, r.ids, r.weights.data(), input.data()));
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, and equal
// NaN patterns count as the same. The size is tested first so that memcmp cannot read past the
// shorter vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One numeric setting under which both paths run. A limit of 0 means no clamp.
struct Variant {
    const char* name;
    DeepSeekV41ExpertActivation activation;
    bool bfloat16;
    float limit;
};
constexpr Variant variants[] = {
    {"reference FP8, bfloat16 input, clamped", DeepSeekV41ExpertActivation::referenceFP8, true, 0.75f},
    {"exact, float32 input", DeepSeekV41ExpertActivation::exact, false, 0.0f}};

TEST(V41RoutedExpertsOnStep, TheUnitBlocksStreamedReadsGiveTheOrdinarySumsInEveryLandingOrder) {
    using ::corvane::testing::ReadScript;
    const PlannedBlock& block = plannedBlock();
    // A single step serves all token counts, variants and landing orders, so anything it keeps
    // from one dispatch would show up as wrong bits in the next.
    RoutedExpertStep step;
    for (const std::int64_t tokens : {1, 4})
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::to_string(tokens) + " tokens, " + v.name);
            const Routing r = routing(tokens, 2, block.experts, block.dim, v.bfloat16);
            auto memory = memorySource();
            // The expected sums come from experts held in memory, so they do not depend on the
            // order in which reads land.
            const std::vector<float> wanted = ordinarySums(r, *memory, v.activation, v.limit);
            struct Script {
                const char* name;
                ReadScript::Order order;
                std::set<std::uint64_t> late;
            };
            for (const Script& script : {Script{"as started", ReadScript::Order::asStarted, {}},
                                         Script{"reversed", ReadScript::Order::reversed, {}},
                                         Script{"interleaved", ReadScript::Order::interleaved, {}},
                                         Script{"one very late", ReadScript::Order::asStarted, {1}}}) {
                ReadScript planted;
                planted.order = script.order;
                planted.late = script.late;
                planted.window = 3;
                StreamedRig rig(planted);
                EXPECT_TRUE(
                    sameBits(stepSums(r, *rig.source, v.activation, v.limit, block.dim, block.inner, step), wanted))
                    << script.name;
                // Once the step has returned, the pipeline must report no held bytes; a tile
                // buffer that was not given back would be counted here.
                EXPECT_EQ(rig.pipeline->counters().heldBytes, 0) << script.name;
            }
        }
}

// Twenty-four experts of random MXFP4 codes, lent in planted groups (positions of the request),
// optionally with one expert's matrices lent under another's id.
class PlantedSource final : public DeepSeekV41InMemoryExpertSource {
public:
    // 24 shares no factor with 7, so the routing above can give a token 20 distinct experts.
    // Hidden size and width are multiples of 32, which lets a row's scales, one for 32 columns,
    // come out whole.
    static constexpr std::int64_t expertCount = 24;
    static constexpr std::int64_t hidden = 64;
    static constexpr std::int64_t width = 96;

    using Order = LendingOrder;
    // Hands the bytes of the expert at position `mislabeled->first` as the one at `second`, and back.
    std::optional<std::pair<std::size_t, std::size_t>> mislabeled;

    // Fills the three projections from one fixed seed. Two instances therefore hold identical
    // bytes, which the test relies on when it compares the sums of one instance with those of
    // another.
    PlantedSource() {
        std::mt19937 engine(61);
        std::uniform_int_distribution<int> code(0, 255);
        std::uniform_int_distribution<int> scale(118, 124);
        // gate and up map hidden to width and down maps back, so the rows and columns of down are
        // swapped.
        for (const auto& [projection, rows, cols] :
             {std::tuple{Projection::gate, width, hidden}, std::tuple{Projection::up, width, hidden},
              std::tuple{Projection::down, hidden, width}}) {
            ExpertBytes b{rows, cols, {}, {}};
            for (std::int64_t e = 0; e < expertCount; ++e) {
                // Two codes share a byte and 32 share a scale: a 96 by 64 matrix takes 3072 code
                // bytes and 192 scale bytes.
                std::vector<std::uint8_t> packed(static_cast<std::size_t>(rows * cols / 2));
                std::vector<std::uint8_t> scales(static_cast<std::size_t>(rows * cols / 32));
                for (auto& byte : packed) byte = static_cast<std::uint8_t>(code(engine));
                for (auto& byte : scales) byte = static_cast<std::uint8_t>(scale(engine));
                b.packed.push_back(std::move(packed));
                b.scales.push_back(std::move(scales));
            }
            bytes_[projection] = std::move(b);
        }
    }

protected:
    // The position counts within the request and is not an expert id; experts.at(from) turns it
    // into one. With a pair set, the two positions exchange their bytes while the caller still
    // takes them for the experts it asked for.
    MXFP4Weights lentMatrix(const Experts& experts, std::size_t position, Projection projection) const override {
        std::size_t from = position;
        if (mislabeled && position == mislabeled->first) from = mislabeled->second;
        if (mislabeled && position == mislabeled->second) from = mislabeled->first;
        return matrix(experts.at(from), projection);
    }
    MXFP4Weights matrix(std::int64_t e, Projection projection) const override {
        return expertMatrix(bytes_.at(projection), e);
    }

private:
    std::map<Projection, ExpertBytes> bytes_;
};

struct LandingOrder {
    const char* name;
    PlantedSource::Order order;
};

// Each order turns a request of n experts into groups of positions that land together. An empty
// function stands for a single group with the whole request.
std::vector<LandingOrder> landingOrders() {
    return {{"all at once", {}},
            {"reversed, one at a time",
             [](std::size_t n) {
                 std::vector<std::vector<std::size_t>> groups;
                 // Testing before the decrement walks from n - 1 down to 0 without taking the
                 // unsigned index below zero inside the body.
                 for (std::size_t i = n; i-- > 0;) groups.push_back({i});
                 return groups;
             }},
            {"interleaved pairs",
             [](std::size_t n) {
                 std::vector<std::vector<std::size_t>> groups;
                 // Pairs the ends inwards: for n = 5 the groups are {4, 0}, {3, 1}, {2}. An odd
                 // count leaves the middle position alone.
                 for (std::size_t i = 0, j = n - 1; i <= j && j < n; ++i, --j) {
                     groups.push_back(i == j ? std::vector<std::size_t>{i} : std::vector<std::size_t>{j, i});
                     // Stops before the unsigned j would wrap around, which happens when n is 1.
                     if (j == 0) break;
                 }
                 return groups;
             }},
            {"one very late", [](std::size_t n) {
                 std::vector<std::size_t> early;
                 for (std::size_t i = 0; i < n; ++i)
                     if (i != 5) early.push_back(i);
                 // Position 5 lands by itself after all the others, so the order needs a request
                 // of at least six experts.
                 return std::vector<std::vector<std::size_t>>{early, {5}};
             }}};
}

TEST(V41RoutedExpertsOnStep, TwentyExpertsADispatchGiveTheOrdinarySumsInEveryLandingOrder) {
    RoutedExpertStep step;
    constexpr std::int64_t k = 20;
    for (const std::int64_t tokens : {1, 3})
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::to_string(tokens) + " tokens, " + v.name);
            // One token asks for 20 distinct experts. The three tokens together name all 24, with
            // most of them shared between tokens.
            const Routing r = routing(tokens, k, PlantedSource::expertCount, PlantedSource::hidden, v.bfloat16);
            PlantedSource ordinary;
            const std::vector<float> wanted = ordinarySums(r, ordinary, v.activation, v.limit);
            for (const LandingOrder& landing : landingOrders()) {
                PlantedSource source;
                source.lendingOrder = landing.order;
                // The counter keeps growing over the shared step, so only the difference belongs
                // to this dispatch.
                const std::int64_t callsBefore = step.kernelCalls();
                EXPECT_TRUE(sameBits(
                    stepSums(r, source, v.activation, v.limit, PlantedSource::hidden, PlantedSource::width, step),
                    wanted))
                    << landing.name;
                // w1 runs one kernel call per landed group; by then every expert is there, so w3
                // and w2 run one call each.
                const std::size_t groups = landing.order ? landing.order(step.experts().size()).size() : 1;
                // For one token with 20 experts this means 3 calls when all land at once, 4 with
                // one late, 12 for interleaved pairs and 22 when they land one at a time.
                EXPECT_EQ(step.kernelCalls() - callsBefore, static_cast<std::int64_t>(groups + 2)) << landing.name;
                // The comparison notices position 5's tiles handed out as position 6's.
                source.mislabeled = std::pair<std::size_t, std::size_t>{5, 6};
                // Shows that the bit comparison can fail at all. It comes after the call count is
                // checked, because this second dispatch adds calls of its own to the step.
                EXPECT_FALSE(sameBits(
                    stepSums(r, source, v.activation, v.limit, PlantedSource::hidden, PlantedSource::width, step),
                    wanted))
                    << landing.name << ", mislabeled";
            }
        }
}

}  // namespace
}  // namespace corvane
