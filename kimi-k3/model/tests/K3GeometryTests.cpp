/*
 * Runs a table of edits to one valid small configuration through checkK3Geometry and pins both
 * outcomes: no exception for an accepted geometry, the exact error for a refused one. The test
 * rebuilds the configuration for each row and then applies that row's edit, so rows cannot
 * influence one another. Every refused row changes a single field, which ties the expected
 * sentence to that field.
 */
#include "kimi-k3/model/K3Geometry.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {
namespace {

// One row of the table; its name also becomes the suffix of the test's name.
struct GeometryCase {
    const char* name;
    // Edits the fresh configuration in place; an empty lambda keeps the valid baseline.
    std::function<void(TinyK3Config&)> change;
    const char* refusal;  // nullptr: accepted
    // GoogleTest prints a failing parameter through this operator; without it the report would
    // show the object's raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const GeometryCase& c) { return out << c.name; }
};

class K3GeometryCheck : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(K3GeometryCheck, AcceptsOrRefusesWithItsSentence) {
    TinyK3Config config = testing::smallK3Config();
    GetParam().change(config);
    // Accepted rows must leave here, because the block below counts a normal return as a failure.
    if (GetParam().refusal == nullptr) {
        EXPECT_NO_THROW(checkK3Geometry(config));
        return;
    }
    try {
        checkK3Geometry(config);
        // Reached only when the check returns normally.
        FAIL() << "not refused";
    } catch (const TinyK3Error& error) {
        // The whole sentence is compared, including how numbers are written (0.0, inf, nan), so
        // rewording a message means changing its row too.
        EXPECT_EQ(error, TinyK3Error::configuration(GetParam().refusal));
    }
}

// The baseline has 16 experts, so choosing 16 sits on the refused boundary and 17 lies past it.
// The lambda at the end builds test names from the row names, which must therefore be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, K3GeometryCheck,
    ::testing::Values(
        GeometryCase{"smallConfiguration", [](TinyK3Config&) {}, nullptr},
        GeometryCase{"noLinearBeta", [](TinyK3Config& c) { c.situLinearBeta.reset(); }, nullptr},
        GeometryCase{"blockSizeZeroClosesNoBlock", [](TinyK3Config& c) { c.attnResBlockSize = 0; }, nullptr},
        GeometryCase{"oneExpertOfTwo",
                     [](TinyK3Config& c) {
                         // The smallest accepted pair: one chosen expert still leaves a next one
                         // to compare with, 1 < 2.
                         c.numExperts = 2;
                         c.numExpertsPerToken = 1;
                     },
                     nullptr},
        GeometryCase{"zeroHidden", [](TinyK3Config& c) { c.hiddenSize = 0; },
                     "the hidden size is 0; it must be at least 1"},
        GeometryCase{"negativeHeads", [](TinyK3Config& c) { c.kdaNumHeads = -2; },
                     "the KDA head count is -2; it must be at least 1"},
        GeometryCase{"zeroConvolutionWidth", [](TinyK3Config& c) { c.kdaShortConvKernelSize = 0; },
                     "the KDA convolution width is 0; it must be at least 1"},
        GeometryCase{"zeroSharedKeyWidth", [](TinyK3Config& c) { c.qkRopeHeadDim = 0; },
                     "the MLA shared k_rot width is 0; it must be at least 1"},
        GeometryCase{"zeroExpertsPerToken", [](TinyK3Config& c) { c.numExpertsPerToken = 0; },
                     "the number of experts per token is 0; it must be at least 1"},
        GeometryCase{"everyExpertChosen", [](TinyK3Config& c) { c.numExpertsPerToken = 16; },
                     "the number of experts per token (16) must be below the expert count (16), since routing "
                     "compares the last chosen expert with the next one"},
        GeometryCase{"moreChosenThanExperts", [](TinyK3Config& c) { c.numExpertsPerToken = 17; },
                     "the number of experts per token (17) must be below the expert count (16), since routing "
                     "compares the last chosen expert with the next one"},
        GeometryCase{"zeroBeta", [](TinyK3Config& c) { c.situBeta = 0; },
                     "the SiTU beta is 0.0; it must be a finite number above 0"},
        GeometryCase{"infiniteBeta", [](TinyK3Config& c) { c.situBeta = std::numeric_limits<float>::infinity(); },
                     "the SiTU beta is inf; it must be a finite number above 0"},
        GeometryCase{"negativeLinearBeta", [](TinyK3Config& c) { c.situLinearBeta = -0.5f; },
                     "the SiTU linear beta is -0.5; when given it must be a finite number above 0"},
        GeometryCase{"nanLinearBeta", [](TinyK3Config& c) { c.situLinearBeta = std::nanf(""); },
                     "the SiTU linear beta is nan; when given it must be a finite number above 0"},
        GeometryCase{"negativeBlockSize", [](TinyK3Config& c) { c.attnResBlockSize = -1; },
                     "the attention-residual block size is -1; it must be 0 or more"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
