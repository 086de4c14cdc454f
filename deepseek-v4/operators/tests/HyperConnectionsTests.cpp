#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "deepseek-arithmetic/CompiledSinkhornCache.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace HC = DeepSeekV4HyperConnections;

std::string hyperRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

struct HyperFixture {
    static constexpr int items = 3, M = 4, hidden = 16, iterations = 5;
    static constexpr float eps = 1e-6f, normEps = 1e-6f;
    v4test::Seeded residual = v4test::seeded(61, {items, M, hidden});
    v4test::Seeded function = v4test::seeded(62, {M * (M + 2), M* hidden}, -0.2, 0.2);
    v4test::Seeded scale = v4test::seeded(63, {3}, 0.5, 1.5);
    v4test::Seeded base = v4test::seeded(64, {M * (M + 2)});
    v4reference::Matrix flatResidual() const { return v4reference::Matrix{items, M * hidden, residual.matrix.values}; }
};

TEST(DeepSeekV4HyperConnectionsTest, PrepareMatchesTheReferenceCompiledOrNot) {
    const HyperFixture f;
    const auto mixes = v4reference::hyperMixes(f.flatResidual(), f.function.matrix, f.normEps);
    const auto split =
        v4reference::sinkhorn(mixes, f.scale.matrix.values, f.base.matrix.values, f.M, f.iterations, f.eps);
    const auto input = v4reference::hyperInput(f.flatResidual(), split.pre, f.M);
    std::vector<std::vector<double>> results;
    CompiledSinkhornCache cache;
    for (CompiledSinkhornCache* compiled : {static_cast<CompiledSinkhornCache*>(nullptr), &cache}) {
        SCOPED_TRACE(compiled != nullptr ? "compiled" : "plain");
        const auto prepared = HC::prepare(f.residual.array, f.function.array, f.scale.array, f.base.array, f.M,
                                          f.iterations, nullptr, true, f.eps, f.normEps, compiled);
        EXPECT_LE(v4test::relativeDifference(prepared.split.pre, split.pre), 1e-5);
        EXPECT_LE(v4test::relativeDifference(prepared.split.post, split.post), 1e-5);
        EXPECT_LE(v4test::relativeDifference(prepared.split.combination, split.combination), 1e-5);
        EXPECT_LE(v4test::relativeDifference(prepared.input, input), 1e-5);
        results.push_back(v4test::hostDoubles(prepared.split.combination));
    }
    // Compiled and plain are the same function, bit for bit; the compiled one came from the cache given.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(DeepSeekV4HyperConnectionsTest, SingleStreamSingleIteration) {
    const tensor::array mixes = tensor::zeros({1, 3});
    const float eps = 0.25f;
    const auto s = HC::split(mixes, tensor::ones({3}), tensor::zeros({3}), 1, 1, nullptr, false, nullptr, eps);
    EXPECT_NEAR(v4test::hostDoubles(s.combination)[0], (1 + eps) / (1 + 2 * eps), 1e-7);
}

TEST(DeepSeekV4HyperConnectionsTest, MergeAndHeadMixMatchTheReference) {
    const HyperFixture f;
    const auto branch = v4test::seeded(65, {f.items, f.hidden});
    const auto post = v4test::seeded(66, {f.items, f.M});
    const auto combination = v4test::seeded(67, {f.items, f.M, f.M});
    const tensor::array merged =
        HC::merge(tensor::astype(branch.array, tensor::bfloat16), f.residual.array, post.array, combination.array);
    EXPECT_EQ(merged.dtype(), tensor::bfloat16);
    const tensor::array merged32 = HC::merge(branch.array, f.residual.array, post.array, combination.array);
    const v4reference::Matrix comb{f.items, f.M * f.M, combination.matrix.values};
    EXPECT_LE(v4test::relativeDifference(
                  merged32, v4reference::hyperMerge(branch.matrix, f.flatResidual(), post.matrix, comb, f.M)),
              1e-5);

    const auto headFunction = v4test::seeded(68, {f.M, f.M * f.hidden}, -0.2, 0.2);
    const auto headScale = v4test::seeded(69, {1});
    const auto headBase = v4test::seeded(70, {f.M});
    const tensor::array mixed = HC::headMix(f.residual.array, headFunction.array, headScale.array, headBase.array, f.M,
                                            nullptr, true, f.eps, f.normEps);
    EXPECT_EQ(mixed.dtype(), tensor::float32);
    EXPECT_LE(v4test::relativeDifference(
                  mixed, v4reference::hyperHeadMix(f.flatResidual(), headFunction.matrix, headScale.matrix.values,
                                                   headBase.matrix.values, f.M, f.eps, f.normEps)),
              1e-5);
}

TEST(DeepSeekV4HyperConnectionsTest, Refusals) {
    const HyperFixture f;
    const std::string prefix = "invalid DeepSeek V4 hyper-connection input: ";
    const std::vector<float> nanScale{1.0f, NAN, 1.0f};
    const tensor::array badScale(nanScale.data(), {3}, tensor::float32);
    const tensor::array mixes = tensor::zeros({2, 24});
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"zero iterations",
         [&] { HC::split(mixes, f.scale.array, f.base.array, 4, 0, nullptr, false, nullptr, 1e-6f); },
         "multiplicity, iterations, and epsilon must be positive"},
        {"mixes width",
         [&] {
             HC::split(tensor::zeros({2, 23}), f.scale.array, f.base.array, 4, 1, nullptr, false, nullptr, 1e-6f);
         },
         "mixes must be [items, 24], got [2, 23]"},
        {"scale shape",
         [&] { HC::split(mixes, tensor::zeros({1}), f.base.array, 4, 1, nullptr, false, nullptr, 1e-6f); },
         "scale must be [3], got [1]"},
        {"base shape",
         [&] { HC::split(mixes, f.scale.array, tensor::zeros({4}), 4, 1, nullptr, false, nullptr, 1e-6f); },
         "base must be [24], got [4]"},
        {"nan scale checked", [&] { HC::split(mixes, badScale, f.base.array, 4, 1, nullptr, true, nullptr, 1e-6f); },
         "scale contains a non-finite value"},
        {"residual streams",
         [&] {
             HC::prepare(tensor::zeros({2, 3, 16}), f.function.array, f.scale.array, f.base.array, 4, 1, nullptr, false,
                         1e-6f, 1e-6f, nullptr);
         },
         "residual must be [items, 4, hidden], got [2, 3, 16]"},
        {"norm epsilon",
         [&] {
             HC::prepare(f.residual.array, f.function.array, f.scale.array, f.base.array, 4, 1, nullptr, false, 1e-6f,
                         0.0f, nullptr);
         },
         "norm epsilon must be finite and positive"},
        {"function shape",
         [&] {
             HC::prepare(f.residual.array, tensor::zeros({24, 63}), f.scale.array, f.base.array, 4, 1, nullptr, false,
                         1e-6f, 1e-6f, nullptr);
         },
         "function must be [24, 64], got [24, 63]"},
        {"merge shapes",
         [&] {
             HC::merge(tensor::zeros({3, 15}), f.residual.array, tensor::zeros({3, 4}), tensor::zeros({3, 4, 4}));
         },
         "branch, residual, post, and combination shapes do not agree"},
        {"head branch-layout scale",
         [&] {
             HC::headMix(f.residual.array, tensor::zeros({4, 64}), tensor::zeros({3}), tensor::zeros({4}), 4, nullptr,
                         false, 1e-6f, 1e-6f);
         },
         "head function, scale, base, and residual shapes do not agree"},
        {"head epsilon",
         [&] {
             HC::headMix(f.residual.array, tensor::zeros({4, 64}), tensor::zeros({1}), tensor::zeros({4}), 4, nullptr,
                         false, NAN, 1e-6f);
         },
         "head multiplicity and epsilons must be finite and positive"},
        {"head nan parameters",
         [&] {
             HC::headMix(f.residual.array, tensor::full({4, 64}, tensor::array(NAN)), tensor::zeros({1}),
                         tensor::zeros({4}), 4, nullptr, true, 1e-6f, 1e-6f);
         },
         "head parameters contain a non-finite value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hyperRefusal(c.call), prefix + c.message);
    }
    // An unchecked NaN scale passes split.
    EXPECT_NO_THROW(HC::split(mixes, badScale, f.base.array, 4, 1, nullptr, false, nullptr, 1e-6f));
}

// The merge's shape rule both families refuse by: each row breaks one clause of it.
TEST(DeepSeekV4HyperConnectionsTest, MergeShapeRuleRefusesEachClauseOnItsOwn) {
    using tensor::zeros;
    const tensor::array branch = zeros({3, 16}), residual = zeros({3, 4, 16}), post = zeros({3, 4}),
                        combination = zeros({3, 4, 4});
    EXPECT_TRUE(HC::mergeShapesAgree(branch, residual, post, combination));
    struct Case {
        const char* name;
        tensor::array branch, residual, post, combination;
    };
    const std::vector<Case> cases{
        {"branch of rank 3", zeros({3, 1, 16}), residual, post, combination},
        {"branch items", zeros({2, 16}), residual, post, combination},
        {"branch width", zeros({3, 15}), residual, post, combination},
        {"residual of rank 2", branch, zeros({3, 64}), post, combination},
        {"post of rank 3", branch, residual, zeros({3, 4, 1}), combination},
        {"post items", branch, residual, zeros({2, 4}), combination},
        {"post streams", branch, residual, zeros({3, 3}), combination},
        {"combination of rank 2", branch, residual, post, zeros({3, 16})},
        {"combination items", branch, residual, post, zeros({2, 4, 4})},
        {"combination rows", branch, residual, post, zeros({3, 3, 4})},
        {"combination columns", branch, residual, post, zeros({3, 4, 3})},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(HC::mergeShapesAgree(c.branch, c.residual, c.post, c.combination)) << c.name;
}

TEST(DeepSeekV4HyperConnectionsTest, CheckedSplitBooksItsBracketsEvenWhenRefusing) {
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    const std::vector<float> nanScale{1.0f, NAN, 1.0f};
    EXPECT_THROW(HC::split(tensor::zeros({2, 24}), tensor::array(nanScale.data(), {3}, tensor::float32),
                           tensor::zeros({24}), 4, 1, accounting.get(), true, nullptr, 1e-6f),
                 DeepSeekV4Error);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::finitenessSweep).count, 1);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count, 1);
    const auto census = *accounting->evalCensus()->snapshot();
    EXPECT_EQ(census.blockingCount(DeepSeekV4EvalSite::hyperConnectionSplit), 1);
    EXPECT_EQ(census.blockingCount(DeepSeekV4EvalSite::finitenessSweep), 1);
}

TEST(DeepSeekV4CompileTest, Switches) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool enabled, fp8;
    };
    const Case cases[] = {
        {"absent", {}, true, true},
        {"compile 0 wins over fp8 1", {{"CORVANE_V4_COMPILE", "0"}, {"CORVANE_V4_COMPILE_FP8", "1"}}, false, false},
        {"false leaves it on", {{"CORVANE_V4_COMPILE", "false"}}, true, true},
        {"no leaves it on", {{"CORVANE_V4_COMPILE", "no"}}, true, true},
        {"fp8 0 only", {{"CORVANE_V4_COMPILE_FP8", "0"}}, true, false},
        {"spaces are not zero", {{"CORVANE_V4_COMPILE", " 0"}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = DeepSeekV4Compile::Switches::fromEnvironment(c.environment);
        EXPECT_EQ(s.isEnabled, c.enabled);
        EXPECT_EQ(s.isFP8Enabled, c.fp8);
    }
}

TEST(CompiledSinkhornCacheTest, EachOwnerCompilesOncePerKeyAndSharesWithNoOther) {
    CompiledSinkhornCache first;
    CompiledSinkhornCache second;
    first.split(3, 7, 0.125f);
    first.split(3, 7, 0.125f);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 0u);
    // Each part of the key makes its own entry; both zeros of epsilon are one key.
    first.split(3, 7, 0.25f);
    first.split(3, 8, 0.125f);
    first.split(4, 7, 0.125f);
    first.split(3, 7, 0.0f);
    first.split(3, 7, -0.0f);
    EXPECT_EQ(first.size(), 5u);
    second.split(3, 7, 0.125f);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(first.size(), 5u);
}

TEST(CompiledSinkhornCacheTest, ThreadsAskingForOneKeyAtOnceMakeOneEntryThatComputesTheSplit) {
    CompiledSinkhornCache cache;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&cache] { cache.split(2, 3, 0.5f); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(cache.size(), 1u);
    const tensor::array mixes = v4test::seeded(71, {2, 8}).array;
    const tensor::array scale = v4test::seeded(72, {3}, 0.5, 1.5).array;
    const tensor::array base = v4test::seeded(73, {8}).array;
    const auto compiled = cache.split(2, 3, 0.5f)({mixes, scale, base});
    const auto plain = HC::sinkhorn(mixes, scale, base, 2, 3, 0.5f);
    ASSERT_EQ(compiled.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v4test::hostDoubles(compiled[i]), v4test::hostDoubles(plain[i]));
}

}  // namespace
}  // namespace corvane
