// Seeds of the DeepSeek V4 artifact targets: the manifest of the layer unit its tests write.
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"
#include "fuzz/seeds/SeedCorpus.hpp"

namespace corvane::fuzzseeds {

void writeV4ArtifactSeeds(const SeedCorpus& corpus) {
    testing_v4::LayerUnitFixture fixture;
    corpus.add("deepseek-v4-layer-manifest", "layer-unit.json", fixture.manifestText());
    fixture.manifest["files"][3].erase("members");
    corpus.add("deepseek-v4-layer-manifest", "no-members.json", fixture.manifestText());
}

}  // namespace corvane::fuzzseeds
