// Seeds of the DeepSeek V4.1 artifact targets: the index and unit manifests of the seeded tiny
// artifact the generator writes.
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "fuzz/seeds/SeedCorpus.hpp"

namespace corvane::fuzzseeds {

void writeV41ArtifactSeeds(const SeedCorpus& corpus) {
    const std::filesystem::path folder = corpus.scratch("deepseek-v41");
    (void)v41generator::writeV41TinyArtifact(v41generator::planV41TinyArtifact({}), folder);
    corpus.add("deepseek-v41-index", "index.json", fileBytes(folder / "index.json"));
    for (const char* unit : {"global00", "layers01", "layers03", "mtp00"}) {
        corpus.add("deepseek-v41-unit-manifest", std::string(unit) + ".json",
                   fileBytes(folder / unit / "manifest.json"));
        corpus.add("deepseek-v41-dial-manifest", std::string(unit) + ".json",
                   fileBytes(folder / unit / "manifest.json"));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace corvane::fuzzseeds
