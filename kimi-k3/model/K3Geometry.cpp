/*
 * Refuses a configuration whose numbers the K3 operators could not work with. The integer sizes go
 * first, through one table and one loop; the rules on the expert choice, the betas and the block
 * size follow. A failure throws at once, so a configuration that breaks several rules reports just
 * the first in this order.
 */
#include "kimi-k3/model/K3Geometry.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

// The test is a negated conjunction so that NaN, the infinities, zero and negative values all take
// the throwing path.
void requireFinitePositive(float value, const char* name, const char* condition) {
    if (!(std::isfinite(value) && value > 0)) {
        throw TinyK3Error::configuration(std::string(name) + " is " + shortestText(value) + "; " + condition +
                                         " a finite number above 0");
    }
}

}  // namespace

void checkK3Geometry(const TinyK3Config& config) {
    const std::pair<const char*, std::int64_t> sizes[] = {
        {"the hidden size", config.hiddenSize},
        {"the layer count", config.numHiddenLayers},
        {"the vocabulary size", config.vocabSize},
        {"the KDA head count", config.kdaNumHeads},
        {"the KDA head dimension", config.kdaHeadDim},
        {"the KDA convolution width", config.kdaShortConvKernelSize},
        {"the MLA query latent width", config.qLoraRank},
        {"the MLA latent width", config.kvLoraRank},
        {"the MLA per-head key width", config.qkNopeHeadDim},
        {"the MLA shared k_rot width", config.qkRopeHeadDim},
        {"the MLA value width", config.vHeadDim},
        {"the expert count", config.numExperts},
        {"the number of experts per token", config.numExpertsPerToken},
        {"the routed latent width", config.routedExpertHiddenSize},
        {"the expert intermediate width", config.moeIntermediateSize},
    };
    for (const auto& [name, value] : sizes) {
        if (value < 1) {
            throw TinyK3Error::configuration(std::string(name) + " is " + std::to_string(value) +
                                             "; it must be at least 1");
        }
    }
    // Equality is refused as well: with 16 experts, 15 per token passes and 16 does not, because
    // no next expert would remain.
    if (config.numExpertsPerToken >= config.numExperts) {
        throw TinyK3Error::configuration("the number of experts per token (" +
                                         std::to_string(config.numExpertsPerToken) +
                                         ") must be below the expert count (" + std::to_string(config.numExperts) +
                                         "), since routing compares the last chosen expert with the next one");
    }
    requireFinitePositive(config.situBeta, "the SiTU beta", "it must be");
    // Tests whether a beta was given, not its value, so a given 0 still reaches the check and is
    // refused.
    if (config.situLinearBeta)
        requireFinitePositive(*config.situLinearBeta, "the SiTU linear beta", "when given it must be");
    if (config.attnResBlockSize < 0) {
        throw TinyK3Error::configuration("the attention-residual block size is " +
                                         std::to_string(config.attnResBlockSize) + "; it must be 0 or more");
    }
}

}  // namespace corvane
