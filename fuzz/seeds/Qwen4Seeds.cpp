// Seeds of the Qwen4 container manifest target: the tiny container writer's manifests.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"

namespace corvane::fuzzseeds {

void writeQwen4Seeds(const SeedCorpus& corpus) {
    qwen4testing::TinyContainerOptions options;
    corpus.add("qwen4-manifest", "tiny-mlx-lm.json",
               qwen4testing::writeTinyContainer(corpus.scratch("qwen4-lm").string(), options).dump(1));
    options.layout = Qwen4ModuleLayout::mlxVLM;
    options.mergedInject = false;
    options.routerArithmetic = Qwen4RouterArithmetic::topKThenSoftmax;
    corpus.add("qwen4-manifest", "tiny-mlx-vlm.json",
               qwen4testing::writeTinyContainer(corpus.scratch("qwen4-vlm").string(), options).dump(1));
}

}  // namespace corvane::fuzzseeds
