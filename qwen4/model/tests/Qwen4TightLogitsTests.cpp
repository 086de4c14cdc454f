// The model's first-pass logits held tightly to the float64 reference over the container's own
// stored tensors: a float32 pass stands within 1e-5 of the largest logit (the measured clean
// difference is near 1e-6), and small faults planted in the reference (one expert's down
// projection x1.02, one layer's norm epsilon x10, two experts of one layer swapped) stand outside
// it. A model of twenty experts a token, whose routed reads land in scripted orders, gives the
// in-order logits bit for bit; greedy ids follow the reference wherever its top two logits stand
// further apart than the drift.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"
#include "qwen4/reference/Qwen4ModelReference.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane {
namespace {

using qwen4testing::ModelVariant;
using Plant = qwenreference::Qwen4ReferencePlant;

constexpr double tightBound = 1e-5;  // of the largest reference logit

// Twenty of twenty-four experts a token: the routed step's groups at the bench's size.
ModelVariant twentyExperts() {
    qwen4testing::TinyContainerOptions options;
    options.seed = 31;
    options.modelTensors = true;
    options.experts = 24;
    options.expertsPerToken = 20;
    return {"twentyOfTwentyFour", options};
}

std::vector<ModelVariant> tightVariants() {
    std::vector<ModelVariant> variants = qwen4testing::modelVariants();
    variants.push_back(twentyExperts());
    return variants;
}

qwenreference::Qwen4ModelReference& tightReferenceOf(const ModelVariant& variant) {
    static std::map<std::string, std::unique_ptr<qwenreference::Qwen4ModelReference>> references;
    auto& slot = references[variant.name];
    if (!slot) {
        slot = std::make_unique<qwenreference::Qwen4ModelReference>(qwen4testing::modelContainer(variant).string());
    }
    return *slot;
}

std::vector<std::int64_t> tightPrompt(std::int64_t vocabulary, std::uint64_t seed, int length) {
    std::vector<std::int64_t> prompt;
    std::uint64_t x = seed;
    for (int i = 0; i < length; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        prompt.push_back(static_cast<std::int64_t>((x >> 33) % static_cast<std::uint64_t>(vocabulary)));
    }
    return prompt;
}

// max |a - b| over the largest |b|.
double tightRelativeDifference(const std::vector<float>& actual, const std::vector<double>& expected) {
    double largest = 0, worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        largest = std::max(largest, std::abs(expected[i]));
        worst = std::max(worst, std::abs(static_cast<double>(actual[i]) - expected[i]));
    }
    return largest > 0 ? worst / largest : worst;
}

struct TightFirstPass {
    Qwen4Step step;
    qwenreference::Qwen4ModelReference::Forward reference;
};

TightFirstPass tightFirstPass(const ModelVariant& variant, const std::vector<std::int64_t>& prompt) {
    Qwen4Model model(Qwen4Container::load(qwen4testing::modelContainer(variant).string()),
                     qwen4testing::float32Options());
    Qwen4ModelState state = model.makeState();
    TightFirstPass pass{model.prefill(prompt, state), tightReferenceOf(variant).forward(prompt)};
    return pass;
}

class Qwen4TightLogits : public ::testing::TestWithParam<ModelVariant> {};

// Clean: within the bound on every pass whose routing the float32 run and the reference agree on
// (a flipped choice is a rounding flip, not a fault).
TEST_P(Qwen4TightLogits, FirstPassesStandWithinTheBound) {
    const ModelVariant& variant = GetParam();
    int compared = 0;
    for (const std::uint64_t seed : {0x5eedull, 0xfaceull, 0xbeadull}) {
        const auto prompt = tightPrompt(tightReferenceOf(variant).vocabulary(), seed, 9);
        const TightFirstPass pass = tightFirstPass(variant, prompt);
        if (pass.step.routing != pass.reference.routing) continue;
        ++compared;
        const double difference = tightRelativeDifference(pass.step.logits, pass.reference.logits);
        std::cout << "[ tight    ] " << variant.name << " seed " << seed << ": " << difference << "\n";
        EXPECT_LE(difference, tightBound) << variant.name << " seed " << seed;
    }
    EXPECT_GE(compared, 2);
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen4TightLogits, ::testing::ValuesIn(tightVariants()),
                         [](const auto& info) { return info.param.name; });

struct PlantCase {
    const char* name;
    Plant::Kind kind;
    double factor;
};

void PrintTo(const PlantCase& c, std::ostream* out) { *out << c.name; }

class Qwen4TightLogitsPlanted : public ::testing::TestWithParam<PlantCase> {};

// Each small fault planted in the reference's first layer moves its logits outside the bound.
TEST_P(Qwen4TightLogitsPlanted, FaultsFailTheBound) {
    const PlantCase& c = GetParam();
    for (const ModelVariant& variant : {qwen4testing::modelVariants().front(), twentyExperts()}) {
        qwenreference::Qwen4ModelReference& reference = tightReferenceOf(variant);
        const auto prompt = tightPrompt(reference.vocabulary(), 0x5eed, 9);
        const TightFirstPass clean = tightFirstPass(variant, prompt);
        ASSERT_EQ(clean.step.routing, clean.reference.routing) << variant.name;
        // An expert the last position routes to in layer 0, and one it does not.
        const std::vector<std::int64_t>& chosen = clean.reference.routing.at(0).back();
        std::int64_t unchosen = 0;
        while (std::find(chosen.begin(), chosen.end(), unchosen) != chosen.end()) ++unchosen;
        Plant plant;
        plant.kind = c.kind;
        plant.layer = 0;
        plant.expert = chosen.front();
        plant.other = unchosen;
        plant.factor = c.factor;
        reference.plant(plant);
        const auto planted = reference.forward(prompt);
        reference.plant(Plant{});
        const double difference = tightRelativeDifference(clean.step.logits, planted.logits);
        std::cout << "[ planted  ] " << variant.name << " " << c.name << ": " << difference << "\n";
        EXPECT_GT(difference, tightBound) << variant.name << " " << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Qwen4TightLogitsPlanted,
                         ::testing::Values(PlantCase{"expertDownTimes1p02", Plant::Kind::scaledExpert, 1.02},
                                           PlantCase{"normEpsilonTimes10", Plant::Kind::normEpsilon, 10},
                                           PlantCase{"routedAndUnroutedSwapped", Plant::Kind::swappedExperts, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OrderCase {
    const char* name;
    testing::ReadScript::Order order;
    std::set<std::uint64_t> late;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class Qwen4TwentyExpertsOutOfOrder : public ::testing::TestWithParam<OrderCase> {};

// A prefill and three decode steps at twenty experts a token, every read through a scripted
// device: each pass's logits have the bits of the same passes read in order, and stand within the
// bound of the reference wherever the routing agrees.
TEST_P(Qwen4TwentyExpertsOutOfOrder, GiveTheInOrderLogits) {
    const ModelVariant variant = twentyExperts();
    const auto container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
    const auto prompt = tightPrompt(container->config().vocabularySize, 0xfeed, 7);
    const auto passes = [&](std::shared_ptr<ReadPipeline> pipeline) {
        Qwen4ModelOptions options = qwen4testing::float32Options();
        options.readPipeline = std::move(pipeline);
        Qwen4Model model(container, options);
        Qwen4ModelState state = model.makeState();
        std::vector<Qwen4Step> steps{model.prefill(prompt, state)};
        for (int i = 0; i < 3; ++i) steps.push_back(model.decode(steps.back().greedyTokenID, state));
        EXPECT_GT(model.step().routed().kernelCalls(), 0);
        return steps;
    };
    static const std::vector<Qwen4Step> inOrder = passes(nullptr);
    // The reference over the in-order run's tokens, pass by pass.
    static const auto expected = [&] {
        std::vector<qwenreference::Qwen4ModelReference::Forward> forwards;
        std::vector<std::int64_t> sequence = prompt;
        for (const Qwen4Step& step : inOrder) {
            forwards.push_back(tightReferenceOf(variant).forward(sequence));
            sequence.push_back(step.greedyTokenID);
        }
        return forwards;
    }();

    const OrderCase& c = GetParam();
    testing::ReadScript script;
    script.order = c.order;
    script.window = 16;
    script.late = c.late;
    script.lateBy = std::chrono::milliseconds(30);
    Qwen4ModelOptions sizing = qwen4testing::float32Options();
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes =
        static_cast<std::int64_t>(Qwen4Model::readArenaHeldBytes(*container, sizing)) + (4 << 20);
    configuration.queueDepth = 64;
    const auto scripted =
        passes(std::make_shared<ReadPipeline>(configuration, std::make_unique<testing::ScriptedReadDevice>(script)));
    ASSERT_EQ(scripted.size(), inOrder.size());
    int compared = 0;
    for (std::size_t p = 0; p < inOrder.size(); ++p) {
        const std::vector<float>& logits = scripted[p].logits;
        ASSERT_EQ(logits.size(), inOrder[p].logits.size());
        EXPECT_EQ(std::memcmp(logits.data(), inOrder[p].logits.data(), logits.size() * sizeof(float)), 0)
            << "pass " << p;
        bool agrees = true;
        for (std::size_t layer = 0; layer < scripted[p].routing.size(); ++layer) {
            agrees = agrees && scripted[p].routing[layer].back() == expected[p].routing[layer].back();
        }
        if (!agrees) continue;
        ++compared;
        EXPECT_LE(tightRelativeDifference(logits, expected[p].logits), tightBound) << "pass " << p;
    }
    EXPECT_GE(compared, 2);
}

INSTANTIATE_TEST_SUITE_P(Orders, Qwen4TwentyExpertsOutOfOrder,
                         ::testing::Values(OrderCase{"Reversed", testing::ReadScript::Order::reversed, {}},
                                           OrderCase{"Interleaved", testing::ReadScript::Order::interleaved, {}},
                                           OrderCase{
                                               "SomeVeryLate", testing::ReadScript::Order::asStarted, {2, 9, 31}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Greedy decoding: wherever the reference's top two logits stand further apart than twice the
// drift the bound allows, the model chooses the reference's token.
TEST(Qwen4TightGreedy, FollowsTheReferenceWhereItsMarginExceedsTheDrift) {
    const ModelVariant variant = qwen4testing::modelVariants().front();
    const auto& reference = tightReferenceOf(variant);
    Qwen4Model model(Qwen4Container::load(qwen4testing::modelContainer(variant).string()),
                     qwen4testing::float32Options());
    Qwen4ModelState state = model.makeState();
    std::vector<std::int64_t> sequence = tightPrompt(reference.vocabulary(), 0xabcd, 8);
    Qwen4Step step = model.prefill(sequence, state);
    int compared = 0;
    for (int i = 0; i < 5; ++i) {
        const auto expected = reference.forward(sequence);
        std::vector<double> sorted = expected.logits;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        double largest = 0;
        for (const double v : expected.logits) largest = std::max(largest, std::abs(v));
        if (sorted[0] - sorted[1] > 2 * tightBound * largest) {
            ++compared;
            EXPECT_EQ(step.greedyTokenID, expected.greedy) << "step " << i;
        }
        sequence.push_back(step.greedyTokenID);
        step = model.decode(step.greedyTokenID, state);
    }
    EXPECT_GE(compared, 3);
}

}  // namespace
}  // namespace corvane
