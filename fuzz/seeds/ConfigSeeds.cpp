// Seeds of the configuration targets: the smallest documents each family's reader accepts (the
// minimal documents its unit tests start from), with variants of their optional parts.
#include <nlohmann/json.hpp>

#include "fuzz/seeds/SeedCorpus.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"
#include "model-config/testing/ConfigDocuments.hpp"

namespace corvane::fuzzseeds {

using nlohmann::json;
using namespace corvane::configtesting;

void writeConfigSeeds(const SeedCorpus& corpus) {
    corpus.add("deepseek-v4-config", "minimal.json", minimalV4Document().dump(1));
    json noQuantization = minimalV4Document();
    noQuantization.erase("quantization_config");
    corpus.add("deepseek-v4-config", "no-quantization.json", noQuantization.dump());

    const json inference = minimalInference();
    const std::string nul(1, '\0');
    corpus.add("deepseek-v41-config", "pair.json", inference.dump(1) + nul + agreeingConfig(inference).dump(1));
    corpus.add("deepseek-v41-config", "inference.json", inference.dump());

    corpus.add("qwen-config", "minimal.json", minimalQwenDocument().dump(1));
    corpus.add("qwen-config", "encoded.json", QwenMoEConfig::decode(minimalQwenDocument().dump()).encode().dump(1));

    corpus.add("qwen4-config", "minimal.json", minimalQwen4Document().dump(1));
}

}  // namespace corvane::fuzzseeds
