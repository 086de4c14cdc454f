/*
 * Writes a synthetic expert unit to a temporary folder, runs one projection over it through a
 * paged backend twice, and compares the accountings held by the test with the backend's own byte
 * count. Both runs share the containers and the input, while each makes its own accountings and
 * backend, so no count carries over from one to the other.
 */
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/paged/PagedRoutedExpertBackend.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

// The accountings wired into a paged backend as a runner wires them: the read accounting's expert
// bytes equal the backend's own count, the phase accounting sees its phases; a backend built
// without the read observer leaves the accounting behind, which balances() reports.
TEST(PagedBackendAccounting, ReadAccountingMatchesTheBackendsBytesRead) {
    TemporaryFolder folder("corvane-accounting-");
    testing::SyntheticExpertUnitOptions options;
    // The projection below asks for layer 0, w1 and ids up to 3, so the unit has to hold at least
    // these.
    options.layers = {0};
    options.projections = {ExpertProjection::w1};
    options.experts = 6;
    (void)testing::writeSyntheticExpertUnit(folder.path(), options);
    const auto containers = std::make_shared<const RoutedExpertContainers>(
        RoutedExpertContainers::load(folder.path(), ModelFileAccess::defaultAccess()));
    // A fixed seed gives both runs, and repeated test runs, the same input.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(2 * 4096);
    for (float& v : values) v = uniform(random);
    const tensor::array input(values.data(), {2, 4096}, tensor::bfloat16);

    const auto run = [&](bool wired) {
        auto reads = std::make_shared<DeepSeekV4ReadAccounting>();
        auto phases = std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(true));
        PagedRoutedExpertBackend backend(
            containers, PagedBackendConfiguration(2, 2, 2, false, std::nullopt, 1, BufferTransferMode::copy, false, 0),
            nullptr, wired ? DeepSeekV4ReadAccounting::expertReadRecorder(reads) : TileReader::SuccessfulReadObserver(),
            phases);
        (void)backend.runProjection(input, 0, ExpertProjection::w1, {{0, 1}, {2, 3}});
        backend.shutdown();
        const SaturatingSum bytesRead = backend.bytesRead();
        // With zero bytes read, the unwired run would balance too, so a real read has to be shown
        // first.
        EXPECT_GT(bytesRead.value, 0U);
        // The phase accounting is passed in both runs, so these checks hold with or without the
        // read observer.
        const auto metrics = phases->metrics();
        EXPECT_EQ(metrics.expertGatherCallCount, 1);
        EXPECT_GE(metrics.expertAcquireCount, 1);
        EXPECT_GE(metrics.evalCensus->blockingCount(DeepSeekV4EvalSite::expertGather), 1);
        // No deterministic read is recorded, hence the 0. Unwired, the expert bytes also stay at 0
        // and cannot equal the positive count.
        return reads->snapshot().balances(0, bytesRead.value);
    };
    EXPECT_TRUE(run(true));
    EXPECT_FALSE(run(false));
}

}  // namespace
}  // namespace corvane
