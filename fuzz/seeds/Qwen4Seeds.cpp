// Seeds of the Qwen4 container manifest target (the tiny container writer's manifests), of the whole
// container target (the unit preset's container: its stream files whole, its tile files as their
// headers; and its manifest alone).
#include <algorithm>
#include <filesystem>

#include "fuzz/seeds/SeedCorpus.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::fuzzseeds {
namespace {

void writeWholeContainerSeeds(const SeedCorpus& corpus, const std::filesystem::path& container) {
    const std::string manifest = fileBytes(container / "manifest.json");
    std::vector<std::pair<std::string, std::string>> files{{"config.json", fileBytes(container / "config.json")}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(container)) {
        if (!entry.is_regular_file() || entry.path().parent_path() == container) continue;
        const bool tiles = entry.path().extension() == ".tile";
        files.emplace_back(entry.path().filename().string(),
                           fileBytes(entry.path(), tiles ? QuantizedTileContainer::headerLength : SIZE_MAX));
    }
    std::sort(files.begin(), files.end());
    corpus.add("qwen4-container", "unit.txt", folderInput(manifest, files));
    corpus.add("qwen4-container", "manifest-and-config.txt", folderInput(manifest, {files.front()}));
}

}  // namespace

void writeQwen4Seeds(const SeedCorpus& corpus) {
    qwen4testing::TinyContainerOptions options;
    const std::filesystem::path unit = corpus.scratch("qwen4-lm");
    corpus.add("qwen4-manifest", "tiny-mlx-lm.json", qwen4testing::writeTinyContainer(unit.string(), options).dump(1));
    writeWholeContainerSeeds(corpus, unit);
    options.layout = Qwen4ModuleLayout::mlxVLM;
    options.mergedInject = false;
    options.routerArithmetic = Qwen4RouterArithmetic::topKThenSoftmax;
    corpus.add("qwen4-manifest", "tiny-mlx-vlm.json",
               qwen4testing::writeTinyContainer(corpus.scratch("qwen4-vlm").string(), options).dump(1));
}

}  // namespace corvane::fuzzseeds
