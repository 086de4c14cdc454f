/*
 * Checks the flagship backend on a small twelve-expert model that is written both as a plain and
 * as a coded artifact. One shared fixture rewrites the model's scales, writes both forms, admits
 * them and loads their layer streams. The product test runs the two forms at both fetch
 * granularities, compares the first combination with a float64 product taken from the in-memory
 * model, and requires the other three to equal the first exactly. An error common to writer and
 * reader would therefore still show against the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/ExpertReference.hpp"
#include "experts/testing/TileProjection.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/experts/testing/ExpertPhaseMetricsChecks.hpp"
#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/generator/tests/SmallPublishedModel.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/tensor.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {
namespace {

namespace Layout = PublishedArtifactLayout;

// The writer's small model with twelve experts whose scales stay near 1 (2^-3 ... 2^3), so that
// products are finite and a float64 reference is meaningful; written plain and coded and admitted.
struct TwelveExperts {
    // The order of the members matters: both admissions below write into this folder, read the
    // model and pass on the decode resources, so those three have to be initialised before them.
    TemporaryFolder folder{"corvane-flagship-published-"};
    PublishedArtifactContent::Model model = [] {
        PublishedArtifactContent::Model m = testing::smallPublishedModel(12);
        std::mt19937_64 random(5);
        // The reference below subtracts 127 from a scale byte, so 124 to 130 gives exponents from
        // -3 to 3. The fixed seed makes the model the same in each run.
        std::uniform_int_distribution<int> scale(124, 130);
        for (auto& layer : m.layers)
            for (auto& [projection, experts] : layer.experts)
                for (auto& expert : experts)
                    for (auto& byte : expert.scales) byte = static_cast<std::uint8_t>(scale(random));
        return m;
    }();
    // The loads receive a pointer to these resources. Declared above the streams, they are ready
    // before the first load and are destroyed after the streams.
    CodedDecodeResources resources{CodedStagingBudget{2, 2, 2}, QoSClass::utility};
    // The two names keep the artifacts and their manifests in separate subfolders of the one
    // temporary folder.
    std::vector<FlagshipLayerStreams> plain = admit(PublishedArtifactWriter::Kind::plain, "plain");
    std::vector<FlagshipLayerStreams> coded = admit(PublishedArtifactWriter::Kind::coded, "coded");

    // Called from member initialisers, so it may use just the members declared above the two
    // stream vectors. It writes the artifact, admits it into a manifests folder and loads from
    // there, and each step needs the one before.
    std::vector<FlagshipLayerStreams> admit(PublishedArtifactWriter::Kind kind, const std::string& name) {
        const auto truth = PublishedArtifactWriter::write(model, folder.file(name), kind);
        (void)Layout::validate(truth.root, folder.file(name + "-manifests"), std::nullopt,
                               Layout::BlobReference::absolutePath, std::nullopt);
        return Layout::loadLayerManifests(folder.file(name + "-manifests"), std::nullopt, &resources,
                                          TileDigestPolicy::verifyEveryLoad());
    }
};

const TwelveExperts& twelve() {
    static const TwelveExperts artifact;
    return artifact;
}

// The float64 product of one expert's matrix (from the model, not the files) with a row.
std::vector<double> reference(const PublishedArtifactContent::ExpertMatrix& m, const float* row,
                              std::vector<double>& magnitudes) {
    std::vector<double> values;
    // The caller reuses one vector for several experts; without the clear, the magnitudes of
    // earlier experts would stay in front.
    magnitudes.clear();
    for (std::int64_t r = 0; r < m.rows; ++r) {
        double sum = 0, magnitude = 0;
        for (std::int64_t c = 0; c < m.cols; ++c) {
            // Two codes share a byte, the even column in the low half and the odd one in the high
            // half. With 1024 columns, row 1 and column 3 give byte 1027 / 2 = 513 and its high
            // half. Taking the half from the column alone relies on an even column count.
            const std::uint8_t packed = m.packed[static_cast<std::size_t>((r * m.cols + c) / 2)];
            const auto code = static_cast<std::uint8_t>(c % 2 == 0 ? packed & 0x0F : packed >> 4);
            // One scale covers 32 neighbouring columns of a row. With 1024 columns, row 1 and
            // column 40 use scale 1 * 32 + 1 = 33.
            const int scale = m.scales[static_cast<std::size_t>(r * (m.cols / 32) + c / 32)];
            // A scale of 130 multiplies the code's value by 8, 127 by 1 and 124 by 0.125.
            const double term = row[c] * testing::e2m1Value(code) * std::ldexp(1.0, scale - 127);
            sum += term;
            // Sums absolute terms, so the tolerance stays meaningful where positive and negative
            // terms cancel in the sum.
            magnitude += std::fabs(term);
        }
        values.push_back(sum);
        magnitudes.push_back(magnitude);
    }
    return values;
}

// In text order "10" comes right after "0" and "1", in the plain and in the coded form alike.
TEST(FlagshipPublishedArtifact, TheDecimalSlotOrderPutsExpertTenInSlotTwo) {
    EXPECT_EQ(twelve().plain[1].slot(10), 2);
    EXPECT_EQ(twelve().coded[1].slot(10), 2);
}

TEST(FlagshipPublishedArtifact, PlainCodedPerTileAndPerExpertAgreeWithTheModelsProduct) {
    const TwelveExperts& a = twelve();
    // Expert 10 is repeated within the first token and expert 3 within the last, and no expert
    // number is larger than 11, the last of the twelve.
    const ExpertSelection selection{{10, 0, 10}, {11, 2, 5}, {3, 3, 1}};
    std::vector<std::vector<float>> results;
    for (const auto* layers : {&a.plain, &a.coded}) {
        for (const ExpertFetchGranularity granularity :
             {ExpertFetchGranularity::perTile, ExpertFetchGranularity::perExpert}) {
            FlagshipRoutedExpertBackend::Configuration c;
            c.granularity = granularity;
            c.readAhead = 2;
            FlagshipRoutedExpertBackend backend(*layers, c, testing::expertReadPipeline(*layers, granularity));
            std::vector<float> all;
            for (const ExpertProjection projection : allExpertProjections) {
                // Seeding by projection gives the four variants the same input for the same
                // projection, which the exact comparison at the end needs.
                std::mt19937_64 random(static_cast<std::uint64_t>(projection) + 1);
                std::uniform_real_distribution<float> value(-1, 1);
                std::vector<float> input(3 * 1024);
                for (float& v : input) v = value(random);
                const tensor::array x(input.data(), {3, 1024}, tensor::float32);
                const std::vector<float> got =
                    testing::floatValues(testing::projectionFromTiles(backend, x, 1, projection, selection));
                all.insert(all.end(), got.begin(), got.end());
                // The results are still empty during the first variant alone, so the slow float64
                // check runs for plain per-tile reads; the other variants are covered by equality
                // with it.
                if (!results.empty()) continue;
                std::vector<double> magnitudes;
                for (std::size_t t = 0; t < 3; ++t) {
                    for (std::size_t j = 0; j < 3; ++j) {
                        const auto& matrix =
                            a.model.layers[1].experts.at(projection)[static_cast<std::size_t>(selection[t][j])];
                        const std::vector<double> expected = reference(matrix, input.data() + t * 1024, magnitudes);
                        for (std::size_t o = 0; o < expected.size(); ++o) {
                            const double bound = magnitudes[o] * 1024 * std::numeric_limits<float>::epsilon() + 1e-30;
                            // Outputs are laid out by token, then choice, then output row: token
                            // 1, choice 2, row 5 is at (1 * 3 + 2) * 1024 + 5 = 5125.
                            ASSERT_NEAR(got[(t * 3 + j) * 1024 + o], expected[o], bound);
                        }
                    }
                }
            }
            EXPECT_EQ(byteAccountingBalances(backend.phaseMetrics()), true);
            EXPECT_EQ(backend.pipeline()->counters().heldBytes, 0);
            results.push_back(std::move(all));
        }
    }
    // Two artifact forms times two granularities; fewer results would leave a combination
    // uncompared.
    ASSERT_EQ(results.size(), 4u);
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << "variant " << i;
}

}  // namespace
}  // namespace corvane
