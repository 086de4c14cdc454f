// Every layer kind over its layer unit and a paged backend against the same layer over in-memory
// weights: prompts of 1, 9, 125 and 300 tokens then 8 decodes, with copied or adopted expert
// buffers and cached or uncached reads; a decode after a prefill against the longer prefill; a
// cancellation at every check; and the accounting of one paged decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "deepseek-v4/layers/tests/LayerKindDriver.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using v4test::LayerKindDriver;
using v4test::StepOutput;

struct UnitForms : v4test::LayerUnit {
    const int M = static_cast<int>(config.hyperConnectionMultiplicity);
    const int H = static_cast<int>(config.hiddenSize);

    tensor::array input(std::uint32_t seed, int rows) const { return v4test::seeded(seed, {rows, M, H}, -1, 1).array; }
    tensor::array rows(const tensor::array& x, int first, int end) const {
        return tensor::slice(x, {first, 0, 0}, {end, M, H});
    }
    std::vector<std::int64_t> tokens(int count) const {
        std::vector<std::int64_t> ids;
        for (int t = 0; t < count; ++t) ids.push_back((t * 37 + 11) % config.vocabularySize);
        return ids;
    }
    std::vector<std::int64_t> first(const std::vector<std::int64_t>& ids, int count) const {
        return {ids.begin(), ids.begin() + count};
    }
    std::int64_t bracketCount(DeepSeekV4PhaseAccounting::Phase phase) const { return phases->bracket(phase).count; }
};

const char* kindName(std::int64_t layer) {
    static const char* const names[] = {"hashWindow", "ratio4TokenHash", "ratio4Learned", "ratio128"};
    return names[layer];
}

struct MatrixCase {
    std::int64_t layer;
    int prompt;
    bool uncached;
};

std::string matrixName(const ::testing::TestParamInfo<MatrixCase>& info) {
    const MatrixCase& c = info.param;
    return std::string(kindName(c.layer)) + "_" + std::to_string(c.prompt) + (c.uncached ? "_uncached" : "_cached");
}

class UnitFormAgainstInMemory : public UnitForms, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(UnitFormAgainstInMemory, SameRoutesValuesInBand) {
    const MatrixCase c = GetParam();
    constexpr int decodes = 8;
    const int S = c.prompt + decodes;
    const auto x = input(400 + static_cast<std::uint32_t>(c.layer), S);
    const auto ids = tokens(S);
    const auto experts = expertUnit(c.layer);
    const auto unit = layerUnit(c.layer, c.uncached);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    v4test::HostExpertBackend resident;
    v4test::fillCheckpointExperts(resident, v4test::artifactCheckpoint(), c.layer);
    LayerKindDriver memory = LayerKindDriver::inMemory(config, v4test::artifactCheckpoint(), c.layer, resident);
    LayerKindDriver streamed = LayerKindDriver::overUnit(config, c.layer, unit, experts, paged);

    const StepOutput m = memory.prefill(rows(x, 0, c.prompt), first(ids, c.prompt), S);
    const StepOutput u = streamed.prefill(rows(x, 0, c.prompt), first(ids, c.prompt), S);
    EXPECT_EQ(u.ids, m.ids);
    EXPECT_LE(v4test::relativeDifference(u.residual, m.residual), 1e-4);
    for (int p = c.prompt; p < S; ++p) {
        SCOPED_TRACE(p);
        const StepOutput md = memory.decode(rows(x, p, p + 1), ids[static_cast<std::size_t>(p)], p);
        const StepOutput ud = streamed.decode(rows(x, p, p + 1), ids[static_cast<std::size_t>(p)], p);
        EXPECT_EQ(ud.ids, md.ids);
        EXPECT_LE(v4test::relativeDifference(ud.residual, md.residual), 1e-4);
    }
    EXPECT_EQ(paged.heldTileCount(), 0);
}

std::vector<MatrixCase> matrixCases() {
    std::vector<MatrixCase> cases;
    for (std::int64_t layer = 0; layer < 4; ++layer) {
        for (const int prompt : {1, 9, 125, 300}) cases.push_back({layer, prompt, false});
        cases.push_back({layer, 9, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnitFormAgainstInMemory, ::testing::ValuesIn(matrixCases()), matrixName);

class UnitFormKinds : public UnitForms, public ::testing::WithParamInterface<std::int64_t> {};

// The in-memory form gives the same bits whether the experts' tiles are held in memory or paged.
TEST_P(UnitFormKinds, InMemoryOverPagedEqualsOverResident) {
    const std::int64_t layer = GetParam();
    constexpr int prompt = 9;
    const auto x = input(420 + static_cast<std::uint32_t>(layer), prompt + 1);
    const auto ids = tokens(prompt + 1);
    const auto experts = expertUnit(layer);
    const auto pagedBackend = v4test::unitExperts(layerUnit(layer), experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    v4test::HostExpertBackend resident;
    v4test::fillCheckpointExperts(resident, v4test::artifactCheckpoint(), layer);
    LayerKindDriver overResident = LayerKindDriver::inMemory(config, v4test::artifactCheckpoint(), layer, resident);
    LayerKindDriver overPaged = LayerKindDriver::inMemory(config, v4test::artifactCheckpoint(), layer, paged);
    const StepOutput a = overResident.prefill(rows(x, 0, prompt), first(ids, prompt), prompt + 1);
    const StepOutput b = overPaged.prefill(rows(x, 0, prompt), first(ids, prompt), prompt + 1);
    EXPECT_EQ(v4test::hostDoubles(b.residual), v4test::hostDoubles(a.residual));
    EXPECT_EQ(b.ids, a.ids);
    const StepOutput ad = overResident.decode(rows(x, prompt, prompt + 1), ids.back(), prompt);
    const StepOutput bd = overPaged.decode(rows(x, prompt, prompt + 1), ids.back(), prompt);
    EXPECT_EQ(v4test::hostDoubles(bd.residual), v4test::hostDoubles(ad.residual));
    EXPECT_EQ(bd.ids, ad.ids);
    EXPECT_EQ(paged.heldTileCount(), 0);
}

// decode(t) after prefill(t) is the last row of prefill(t + 1), over the unit.
TEST_P(UnitFormKinds, DecodeAfterPrefillEqualsTheLongerPrefill) {
    const std::int64_t layer = GetParam();
    const auto experts = expertUnit(layer);
    const auto unit = layerUnit(layer);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    // A row alone and in a batch may round one FP8 activation differently; such a row may differ
    // by more than the usual band, but not by much, and only rarely.
    constexpr double boundaryBand = 3e-2;
    int nearBoundary = 0;
    for (const int t : {1, 9, 125, 300}) {
        SCOPED_TRACE(t);
        const auto x = input(430 + static_cast<std::uint32_t>(layer), t + 1);
        const auto ids = tokens(t + 1);
        LayerKindDriver stepped = LayerKindDriver::overUnit(config, layer, unit, experts, paged);
        LayerKindDriver whole = LayerKindDriver::overUnit(config, layer, unit, experts, paged);
        (void)stepped.prefill(rows(x, 0, t), first(ids, t), t + 1);
        const StepOutput next = stepped.decode(rows(x, t, t + 1), ids.back(), t);
        const StepOutput longer = whole.prefill(x, ids, std::nullopt);
        EXPECT_FALSE(whole.hasState());
        const double difference = v4test::relativeDifference(next.residual, rows(longer.residual, t, t + 1));
        EXPECT_LE(difference, boundaryBand);
        if (difference > 1e-4) ++nearBoundary;
        EXPECT_EQ(next.ids.front(), longer.ids.back());
    }
    EXPECT_LE(nearBoundary, 1);
    EXPECT_EQ(paged.heldTileCount(), 0);
}

// A check that throws at its k-th call, for every k a prefill or decode makes: the error passes
// through, no slot stays leased, the setup is booked once the binding began, and the kept state
// (or, for a prefill, the next call) gives what an uncancelled call gives.
TEST_P(UnitFormKinds, CancellationAtEveryCheck) {
    const std::int64_t layer = GetParam();
    constexpr int prompt = 4;
    const auto x = input(440 + static_cast<std::uint32_t>(layer), prompt + 1);
    const auto ids = tokens(prompt + 1);
    const auto experts = expertUnit(layer);
    const auto unit = layerUnit(layer);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    LayerKindDriver driver = LayerKindDriver::overUnit(config, layer, unit, experts, paged);
    using Phase = DeepSeekV4PhaseAccounting::Phase;

    struct Step {
        const char* name;
        std::function<StepOutput(const LayerKindDriver::Check&)> run;
    };
    const Step steps[] = {
        {"prefill",
         [&](const auto& check) { return driver.prefill(rows(x, 0, prompt), first(ids, prompt), 5, check); }},
        {"decode",
         [&](const auto& check) { return driver.decode(rows(x, prompt, prompt + 1), ids.back(), prompt, check); }},
    };
    // The first call reads the token table and warms the unit; the table below counts a later one.
    (void)steps[0].run([] {});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        int calls = 0;
        const StepOutput expected = step.run([&] { ++calls; });
        if (std::string(step.name) == "decode") {
            // Back to the state the decode was given: the prefill again.
            (void)steps[0].run([] {});
        }
        ASSERT_GT(calls, 3);
        for (int k = 1; k <= calls; ++k) {
            SCOPED_TRACE(k);
            int seen = 0;
            const auto setups = bracketCount(Phase::layerArtifactSetup);
            EXPECT_THROW((void)step.run([&] {
                if (++seen == k) throw std::runtime_error("cancelled");
            }),
                         std::runtime_error);
            const auto booked = bracketCount(Phase::layerArtifactSetup) - setups;
            EXPECT_LE(booked, 1);
            if (k > 1) {
                EXPECT_EQ(booked, 1);
            }
            EXPECT_EQ(paged.heldTileCount(), 0);
        }
        const StepOutput again = step.run([] {});
        EXPECT_EQ(v4test::hostDoubles(again.residual), v4test::hostDoubles(expected.residual));
        EXPECT_EQ(again.ids, expected.ids);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnitFormKinds, ::testing::Values(0, 1, 2, 3),
                         [](const auto& info) { return std::string(kindName(info.param)); });

TEST_F(UnitForms, PagedDecodeAccounting) {
    phases = std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(true));
    struct Case {
        std::int64_t layer;
        // Streamed products evaluated at once; the grouped output counts as two.
        std::int64_t projections;
    };
    // Hash window: three attention and three shared-expert matrices; ratio 128: the same and two
    // plain compressor matrices; ratio 4: also the index query and four plain indexer matrices.
    for (const Case c : {Case{0, 8}, Case{1, 14}, Case{3, 10}}) {
        SCOPED_TRACE(kindName(c.layer));
        const auto experts = expertUnit(c.layer);
        const auto unit = layerUnit(c.layer);
        const auto pagedBackend = v4test::unitExperts(unit, experts);
        PipelinedRoutedExpertBackend& paged = *pagedBackend;
        LayerKindDriver driver = LayerKindDriver::overUnit(config, c.layer, unit, experts, paged);
        const auto x = input(450, 5);
        const auto ids = tokens(5);
        (void)driver.prefill(rows(x, 0, 4), first(ids, 4), 5);
        using Phase = DeepSeekV4PhaseAccounting::Phase;
        const auto census = [&] { return phases->evalCensus()->snapshot()->counts.at(DeepSeekV4EvalSite::projection); };
        const auto setups = bracketCount(Phase::layerArtifactSetup);
        const auto attention = bracketCount(Phase::sparseAttention);
        const auto routing = bracketCount(Phase::routingSelect);
        const auto projections = census();
        (void)driver.decode(rows(x, 4, 5), ids[4], 4);
        EXPECT_EQ(bracketCount(Phase::layerArtifactSetup), setups + 1);
        EXPECT_EQ(census(), projections + c.projections);
        EXPECT_GT(bracketCount(Phase::sparseAttention), attention);
        EXPECT_GT(bracketCount(Phase::routingSelect), routing);
    }
}

}  // namespace
}  // namespace corvane
