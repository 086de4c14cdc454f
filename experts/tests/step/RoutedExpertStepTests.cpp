// The routed step's weighted sum keeps the order of the library's reductions: for every count of
// choices (below, at and past the eight running partials) each sum has the bits of the array
// expression sum(outputs x weights, axis 1) that the ordinary forward evaluates. And what a caller
// keeps of the intermediates never changes the sums: the step works in place over what it is not
// asked to keep, and its scratch, reused from block to block, holds nothing of an earlier block;
// nor do the kernel tasks' blocks its products keep from product to product.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "experts/step/RoutedExpertStep.hpp"
#include "tensor/kernels/ReductionOrder.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

TEST(RoutedExpertStep, TheFixedOrderSumHasTheBitsOfTheLibrarysReduction) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-3, 3);
    constexpr int width = 37;
    for (const int choices : {1, 2, 7, 8, 9, 15, 16, 17, 20, 25}) {
        SCOPED_TRACE(choices);
        std::vector<float> products(static_cast<std::size_t>(choices * width));
        for (float& v : products) v = value(random) * 1e-3f * static_cast<float>(random() % 1000);
        tensor::array sums = tensor::sum(tensor::array(products.data(), {1, choices, width}), 1);
        sums.eval();
        for (int j = 0; j < width; ++j) {
            const float ours = tensor::kernels::reductionOrderSum(
                products.data() + j, static_cast<std::size_t>(choices), static_cast<std::size_t>(width));
            const float theirs = sums.data<float>()[j];
            EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0)
                << "column " << j << ": " << ours << " vs " << theirs;
        }
    }
}

// Random MXFP4 tiles of every expert (one tile an expert) for each projection, handed out in
// groups of up to three as if they landed so.
class RandomTiles final : public RoutedExpertTiles {
public:
    static constexpr std::int64_t experts = 6;
    static constexpr std::int64_t hidden = 64;
    static constexpr std::int64_t inner = 96;

    RandomTiles() {
        std::mt19937_64 random(11);
        for (const ExpertProjection projection : {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}) {
            const ExpertTileFormat format = tileFormat(0, projection);
            const auto codeBytes = static_cast<std::size_t>(format.rowsPerTile * format.inFeatures / 2);
            const auto scaleBytes = static_cast<std::size_t>(format.rowsPerTile * format.inFeatures / 32);
            auto& tiles = tiles_[static_cast<int>(projection)];
            for (std::int64_t e = 0; e < experts; ++e) {
                std::vector<std::uint32_t> tile((codeBytes + scaleBytes + 3) / 4);
                auto* bytes = reinterpret_cast<std::uint8_t*>(tile.data());
                for (std::size_t i = 0; i < codeBytes; ++i) bytes[i] = static_cast<std::uint8_t>(random());
                for (std::size_t i = 0; i < scaleBytes; ++i)
                    bytes[codeBytes + i] = static_cast<std::uint8_t>(122 + random() % 6);
                tiles.push_back(std::move(tile));
            }
            codeBytes_[static_cast<int>(projection)] = codeBytes;
        }
    }
    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection projection) const override {
        ExpertTileFormat format;
        format.rowsPerTile = projection == ExpertProjection::w2 ? hidden : inner;
        format.inFeatures = projection == ExpertProjection::w2 ? inner : hidden;
        return format;
    }
    // What the step asked for, in order: "read 1 4" for the reads of experts 1 and 4, "w2 1 4" for
    // their w2 tiles handed out.
    std::vector<std::string> events;

    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&,
                       const std::vector<std::int64_t>& ids) override {
        events.push_back("read" + listed(ids));
    }
    void forEachLandedGroup(std::int64_t, ExpertProjection projection, const std::vector<std::int64_t>& ids,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        events.push_back("w" + std::to_string(static_cast<int>(projection) + 1) + listed(ids));
        const auto& tiles = tiles_[static_cast<int>(projection)];
        std::vector<LandedTile> group;
        for (std::size_t e = 0; e < ids.size(); ++e) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(tiles[static_cast<std::size_t>(ids[e])].data());
            group.push_back({e, 0, tiles[static_cast<std::size_t>(ids[e])].data(),
                             bytes + codeBytes_[static_cast<int>(projection)]});
            if (group.size() == 3) {
                compute(group);
                group.clear();
            }
        }
        if (!group.empty()) compute(group);
    }

private:
    static std::string listed(const std::vector<std::int64_t>& ids) {
        std::string text;
        for (const std::int64_t id : ids) text += " " + std::to_string(id);
        return text;
    }
    std::vector<std::vector<std::uint32_t>> tiles_[3];
    std::size_t codeBytes_[3] = {0, 0, 0};
};

void productGateValues(const float* g, const float* u, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = std::tanh(g[i]) * u[i];
}

void productGate(const RoutedExpertStep::ActivationRows& rows) {
    productGateValues(rows.gate, rows.up, rows.out, rows.values());
}

// productGate times each row's weight, for steps given no weights.
RoutedExpertStep::Activation weightedGate(const std::vector<float>& weights) {
    return [&weights](const RoutedExpertStep::ActivationRows& rows) {
        for (std::size_t i = 0; i < rows.places.size(); ++i) {
            const std::size_t at = i * rows.width;
            for (std::size_t j = 0; j < rows.width; ++j) {
                rows.out[at + j] = std::tanh(rows.gate[at + j]) * rows.up[at + j] * weights[rows.places[i]];
            }
        }
    };
}

struct Block {
    std::vector<std::vector<std::int64_t>> selection;
    std::vector<float> input;
    std::vector<float> weights;
};

Block randomBlock(int tokens, int choices, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1, 1);
    Block block;
    for (int t = 0; t < tokens; ++t) {
        std::vector<std::int64_t> row;
        for (int j = 0; j < choices; ++j)
            row.push_back((t * 5 + j * 7 + static_cast<int>(seed)) % RandomTiles::experts);
        block.selection.push_back(row);
    }
    block.input.resize(static_cast<std::size_t>(tokens * RandomTiles::hidden));
    for (float& v : block.input) v = value(random);
    block.weights.resize(static_cast<std::size_t>(tokens * choices));
    for (float& v : block.weights) v = value(random);
    return block;
}

struct Kept {
    std::vector<float> sums;
    std::map<std::string, std::vector<float>> intermediates;  // only those asked for
};

// The step's sums of `block`, keeping the intermediates `keep` names ("gate", "up", "activation",
// "down") in the caller's buffers.
Kept sumsKeeping(RoutedExpertStep& step, RandomTiles& tiles, const Block& block, const std::vector<std::string>& keep) {
    const auto places = block.weights.size();
    std::vector<float> gate(places * RandomTiles::inner), up(places * RandomTiles::inner),
        activation(places * RandomTiles::inner), down(places * RandomTiles::hidden);
    const auto kept = [&](const char* name, std::vector<float>& buffer) {
        return std::find(keep.begin(), keep.end(), name) != keep.end() ? buffer.data() : nullptr;
    };
    Kept result;
    std::vector<float>& out = result.sums;
    out.resize(block.selection.size() * RandomTiles::hidden);
    step.route(block.selection);
    step.run(tiles, 0, block.input.data(), block.weights.data(), out.data(), productGate,
             {kept("gate", gate), kept("up", up), kept("activation", activation), kept("down", down)});
    for (auto& [name, buffer] : {std::pair<const char*, std::vector<float>*>{"gate", &gate},
                                 {"up", &up},
                                 {"activation", &activation},
                                 {"down", &down}}) {
        if (kept(name, *buffer) != nullptr) result.intermediates[name] = *buffer;
    }
    if (kept("gate", gate) != nullptr && kept("up", up) != nullptr && kept("activation", activation) != nullptr) {
        std::vector<float> expected(activation.size());
        productGateValues(gate.data(), up.data(), expected.data(), expected.size());
        EXPECT_EQ(std::memcmp(expected.data(), activation.data(), expected.size() * sizeof(float)), 0)
            << "the kept activations are not the activation of the kept gate and up rows";
    }
    return result;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RoutedExpertStep, WhatTheCallerKeepsNeverChangesTheSums) {
    RandomTiles tiles;
    const Block block = randomBlock(7, 4, 3);
    RoutedExpertStep reference;
    const std::vector<float> none = sumsKeeping(reference, tiles, block, {}).sums;
    RoutedExpertStep keepingAll;
    const Kept all = sumsKeeping(keepingAll, tiles, block, {"gate", "up", "activation", "down"});
    const struct {
        const char* name;
        std::vector<std::string> keep;
    } cases[] = {
        {"gate only", {"gate"}},
        {"activation only", {"activation"}},
        {"down only", {"down"}},
        {"gate, up and activation", {"gate", "up", "activation"}},
        {"everything", {"gate", "up", "activation", "down"}},
    };
    for (const auto& c : cases) {
        RoutedExpertStep step;
        const Kept kept = sumsKeeping(step, tiles, block, c.keep);
        EXPECT_TRUE(sameBits(kept.sums, none)) << c.name;
        for (const auto& [name, values] : kept.intermediates) {
            EXPECT_TRUE(sameBits(values, all.intermediates.at(name))) << c.name << ": the kept " << name;
        }
    }
}

TEST(RoutedExpertStep, AStepReusedOverBlocksOfOtherSizesGivesTheSumsOfAFreshOne) {
    RandomTiles tiles;
    RoutedExpertStep reused;
    for (const auto& [tokens, choices] : {std::pair{9, 5}, std::pair{2, 3}, std::pair{1, 6}, std::pair{12, 2}}) {
        SCOPED_TRACE(std::to_string(tokens) + " tokens of " + std::to_string(choices) + " choices");
        const Block block = randomBlock(tokens, choices, static_cast<unsigned>(tokens * 10 + choices));
        RoutedExpertStep fresh;
        EXPECT_TRUE(sameBits(sumsKeeping(reused, tiles, block, {}).sums, sumsKeeping(fresh, tiles, block, {}).sums));
    }
}

// A step whose products keep their tasks' blocks from product to product and block to block (none
// past a few KiB, some, or all they use) gives the sums of one that keeps none, block after block of
// other sizes (blocks of many rows an expert too, whose tasks borrow the larger blocks), never holds
// more than it was allowed, and holds none once it is told to keep none.
TEST(RoutedExpertStep, KeptTaskBlocksNeverChangeTheSums) {
    RandomTiles tiles;
    for (const std::size_t limit : {std::size_t{4} << 10, std::size_t{256} << 10, std::size_t{64} << 20}) {
        SCOPED_TRACE(std::to_string(limit) + " bytes kept");
        RoutedExpertStep keeping;
        keeping.keepTaskBlocks(limit);
        for (const auto& [tokens, choices] : {std::pair{40, 4}, std::pair{3, 2}, std::pair{64, 5}, std::pair{1, 6}}) {
            SCOPED_TRACE(std::to_string(tokens) + " tokens of " + std::to_string(choices) + " choices");
            const Block block = randomBlock(tokens, choices, static_cast<unsigned>(tokens * 10 + choices));
            RoutedExpertStep fresh;
            EXPECT_TRUE(
                sameBits(sumsKeeping(keeping, tiles, block, {}).sums, sumsKeeping(fresh, tiles, block, {}).sums));
            EXPECT_LE(keeping.keptTaskBlockBytes(), limit);
        }
        if (limit >= (std::size_t{64} << 20)) {
            EXPECT_GT(keeping.keptTaskBlockBytes(), 0u) << "nothing was kept";
        }
        keeping.keepTaskBlocks(0);
        EXPECT_EQ(keeping.keptTaskBlockBytes(), 0u);
    }
}

// A step that keeps its products' prepared rows from block to block gives the sums of one that
// keeps none, block after block of other sizes; a limit below a block's rows gives them back after
// it, a limit above keeps them (never more than it allows), and 0 gives back what is held.
TEST(RoutedExpertStep, KeptPreparedRowsNeverChangeTheSums) {
    RandomTiles tiles;
    for (const std::size_t limit : {std::size_t{0}, std::size_t{256}, std::size_t{64} << 20}) {
        SCOPED_TRACE(std::to_string(limit) + " bytes kept");
        RoutedExpertStep keeping;
        keeping.keepPreparedRows(limit);
        for (const auto& [tokens, choices] : {std::pair{40, 4}, std::pair{3, 2}, std::pair{64, 5}, std::pair{1, 6}}) {
            SCOPED_TRACE(std::to_string(tokens) + " tokens of " + std::to_string(choices) + " choices");
            const Block block = randomBlock(tokens, choices, static_cast<unsigned>(tokens * 10 + choices));
            RoutedExpertStep fresh;
            EXPECT_TRUE(
                sameBits(sumsKeeping(keeping, tiles, block, {}).sums, sumsKeeping(fresh, tiles, block, {}).sums));
            EXPECT_LE(keeping.preparedRowBytes(), limit);
            EXPECT_EQ(fresh.preparedRowBytes(), 0u) << "a step that keeps none held its rows past the block";
            if (limit >= (std::size_t{64} << 20)) {
                EXPECT_GT(keeping.preparedRowBytes(), 0u) << "nothing was kept";
            }
        }
        keeping.keepPreparedRows(0);
        EXPECT_EQ(keeping.preparedRowBytes(), 0u);
    }
}

// A prompt's block (many rows an expert, the element-wise pass cut into many tasks): the activation
// hears every value once, in whole rows, each row with its place, so that a family can weight each
// choice's row there; with no weights the sums are those of the down rows as they are, in the fixed
// order.
TEST(RoutedExpertStep, APromptBlocksActivationKnowsEachRowsPlaceAndWeightedRowsSumAsTheyAre) {
    RandomTiles tiles;
    const Block block = randomBlock(400, 4, 9);
    const std::size_t places = block.weights.size();
    std::vector<float> gate(places * RandomTiles::inner), down(places * RandomTiles::hidden);
    std::vector<std::atomic<int>> heard(places * RandomTiles::inner);
    std::atomic<int> strayRows = 0;
    const RoutedExpertStep::Activation weighted = [&](const RoutedExpertStep::ActivationRows& rows) {
        const auto first = static_cast<std::size_t>(rows.gate - gate.data());
        if (rows.width != RandomTiles::inner || first % RandomTiles::inner != 0) ++strayRows;
        for (std::size_t i = 0; i < rows.places.size(); ++i) {
            if (rows.places[i] != first / RandomTiles::inner + i) ++strayRows;
        }
        for (std::size_t i = 0; i < rows.values(); ++i) ++heard[first + i];
        weightedGate(block.weights)(rows);
    };
    std::vector<float> out(block.selection.size() * RandomTiles::hidden);
    RoutedExpertStep step;
    step.route(block.selection);
    step.run(tiles, 0, block.input.data(), nullptr, out.data(), weighted, {gate.data(), nullptr, nullptr, down.data()});
    EXPECT_EQ(strayRows, 0);
    EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](const std::atomic<int>& n) { return n == 1; }));
    std::vector<float> expected(out.size());
    for (std::size_t t = 0; t < block.selection.size(); ++t) {
        for (std::size_t j = 0; j < RandomTiles::hidden; ++j) {
            expected[t * RandomTiles::hidden + j] = tensor::kernels::reductionOrderSum(
                down.data() + t * 4 * RandomTiles::hidden + j, 4, RandomTiles::hidden);
        }
    }
    EXPECT_TRUE(sameBits(out, expected));
}

// A block computed in runs of experts (a run's reads started with the next run's behind them, or
// every run's first) gives the down rows and sums of the block computed at once, in either read
// order, its rows' activations told their own places (each weighted by its place's weight); and
// with no output it sums nothing but leaves the down rows the same.
TEST(RoutedExpertStep, RunsOfExpertsGiveTheDownRowsAndSumsOfTheWholeBlock) {
    RandomTiles tiles;
    const Block block = randomBlock(30, 3, 4);
    const std::size_t places = block.weights.size();
    RoutedExpertStep whole;
    whole.route(block.selection);
    ASSERT_EQ(whole.experts().size(), static_cast<std::size_t>(RandomTiles::experts));
    std::vector<float> wholeDown(places * RandomTiles::hidden), wholeSums(block.selection.size() * RandomTiles::hidden);
    whole.run(tiles, 0, block.input.data(), nullptr, wholeSums.data(), weightedGate(block.weights),
              {nullptr, nullptr, nullptr, wholeDown.data()});
    using Runs = std::vector<std::vector<std::int64_t>>;
    const struct {
        const char* name;
        Runs runs;
        bool readAllFirst;
        std::vector<std::string> events;
    } cases[] = {
        {"next run's reads behind",
         {{4, 0}, {2, 5, 1}, {3}},
         false,
         {"read 4 0", "read 2 5 1", "w1 4 0", "w3 4 0", "w2 4 0", "read 3", "w1 2 5 1", "w3 2 5 1", "w2 2 5 1", "w1 3",
          "w3 3", "w2 3"}},
        {"every run's reads first",
         {{4, 0}, {2, 5, 1}, {3}},
         true,
         {"read 4 0", "read 2 5 1", "read 3", "w1 4 0", "w3 4 0", "w2 4 0", "w1 2 5 1", "w3 2 5 1", "w2 2 5 1", "w1 3",
          "w3 3", "w2 3"}},
        {"one run",
         {{0, 1, 2, 3, 4, 5}},
         false,
         {"read 0 1 2 3 4 5", "w1 0 1 2 3 4 5", "w3 0 1 2 3 4 5", "w2 0 1 2 3 4 5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool sums : {true, false}) {
            RoutedExpertStep step;
            step.route(block.selection);
            std::vector<float> down(places * RandomTiles::hidden), out(wholeSums.size());
            tiles.events.clear();
            step.runInRuns(tiles, 0, c.runs, c.readAllFirst, block.input.data(), nullptr, sums ? out.data() : nullptr,
                           weightedGate(block.weights), {nullptr, nullptr, nullptr, down.data()});
            EXPECT_EQ(tiles.events, c.events);
            EXPECT_TRUE(sameBits(down, wholeDown));
            if (sums) {
                EXPECT_TRUE(sameBits(out, wholeSums));
            }
        }
    }
}

// A family's finish of the down rows (here each row scaled by its place's weight and rounded to
// bfloat16) hears every down row once, whole, with its place, after every run; the kept rows are
// the finished ones and the sums are those of the finished rows, whether the block runs at once or
// in runs, and whether the rows are kept or not.
TEST(RoutedExpertStep, TheFinishOfTheDownRowsComesBeforeTheKeptRowsAndTheSums) {
    RandomTiles tiles;
    const Block block = randomBlock(300, 3, 6);
    const std::size_t places = block.weights.size();
    const std::size_t width = RandomTiles::hidden;
    const auto finished = [&](float v, std::size_t place) {
        return tensor::bfloat_bits_to_float(tensor::float_to_bfloat_bits(v * block.weights[place]));
    };
    // The rows as w2 left them, and what the finish makes of them.
    RoutedExpertStep plain;
    plain.route(block.selection);
    std::vector<float> raw(places * width);
    plain.run(tiles, 0, block.input.data(), nullptr, nullptr, productGate, {nullptr, nullptr, nullptr, raw.data()});
    std::vector<float> wantedRows(raw.size()), wantedSums(block.selection.size() * width);
    for (std::size_t i = 0; i < raw.size(); ++i) wantedRows[i] = finished(raw[i], i / width);
    for (std::size_t i = 0; i < wantedSums.size(); ++i)
        wantedSums[i] =
            tensor::kernels::reductionOrderSum(wantedRows.data() + (i / width) * 3 * width + i % width, 3, width);

    using Runs = std::vector<std::vector<std::int64_t>>;
    const struct {
        const char* name;
        std::optional<Runs> runs;
        bool keepDown;
    } cases[] = {
        {"at once, rows kept", std::nullopt, true},
        {"at once, rows in scratch", std::nullopt, false},
        {"in runs, rows kept", Runs{{4, 0}, {2, 5, 1}, {3}}, true},
        {"in runs, rows in scratch", Runs{{4, 0}, {2, 5, 1}, {3}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::atomic<int>> heard(places);
        std::atomic<int> strayRows = 0;
        const RoutedExpertStep::DownRowsFinish finish = [&](const RoutedExpertStep::DownRows& rows) {
            if (rows.width != width) ++strayRows;
            for (std::size_t i = 0; i < rows.places.size(); ++i) {
                ++heard[rows.places[i]];
                for (std::size_t j = 0; j < width; ++j)
                    rows.values[i * width + j] = finished(rows.values[i * width + j], rows.places[i]);
            }
        };
        RoutedExpertStep step;
        step.route(block.selection);
        std::vector<float> down(places * width), sums(wantedSums.size());
        const RoutedExpertIntermediates keep{nullptr, nullptr, nullptr, c.keepDown ? down.data() : nullptr};
        if (c.runs) {
            step.runInRuns(tiles, 0, *c.runs, false, block.input.data(), nullptr, sums.data(), productGate, keep,
                           finish);
        } else {
            step.run(tiles, 0, block.input.data(), nullptr, sums.data(), productGate, keep, finish);
        }
        EXPECT_EQ(strayRows, 0);
        EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](const std::atomic<int>& n) { return n == 1; }));
        EXPECT_TRUE(sameBits(sums, wantedSums));
        if (c.keepDown) {
            EXPECT_TRUE(sameBits(down, wantedRows));
        }
    }
}

TEST(RoutedExpertStep, RunsThatDoNotCoverTheRoutingOnceAreRefusedBeforeAnyRead) {
    RandomTiles tiles;
    const Block block = randomBlock(30, 3, 4);
    std::vector<float> gate(block.weights.size() * RandomTiles::inner),
        down(block.weights.size() * RandomTiles::hidden);
    using Runs = std::vector<std::vector<std::int64_t>>;
    const struct {
        const char* name;
        Runs runs;
        RoutedExpertIntermediates keep;
        std::string message;
    } cases[] = {
        {"an expert not chosen",
         {{0, 1, 2}, {3, 4, 5, 7}},
         {},
         "the runs name expert 7, which the routing did not choose"},
        {"an expert twice", {{0, 1, 2}, {3, 4, 5, 1}}, {}, "the runs name expert 1 twice"},
        {"an expert missing", {{0, 1, 2}, {3, 5}}, {}, "the runs name 5 experts for the routing's 6 distinct ones"},
        {"kept gate rows",
         {{0, 1, 2, 3, 4, 5}},
         {gate.data(), nullptr, nullptr, nullptr},
         "a block computed in runs of experts keeps only its down rows"},
        {"neither sums nor down rows",
         {{0, 1, 2, 3, 4, 5}},
         {},
         "a routed step with no output must keep its down rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutedExpertStep step;
        step.route(block.selection);
        tiles.events.clear();
        std::vector<float> out(block.selection.size() * RandomTiles::hidden);
        const bool sums = std::string(c.name) != "neither sums nor down rows";
        try {
            step.runInRuns(tiles, 0, c.runs, false, block.input.data(), block.weights.data(),
                           sums ? out.data() : nullptr, productGate, c.keep);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_TRUE(tiles.events.empty());
    }
}

}  // namespace
}  // namespace corvane
