// Seeds of the model-folder targets, taken from a generated tiny K3 checkpoint and its plain and
// coded published artifacts: the configuration, the rank file, the safetensors checkpoint, the
// expert container folder, the layer manifests with the containers they name, the artifact
// index, and the headers of the tile and coded-region containers.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "model-config/tests/SafetensorsTestFiles.hpp"

namespace corvane::fuzzseeds {

namespace {

namespace fs = std::filesystem;

// Every container a folder input carries is cut to its header (and the first page after it).
constexpr std::size_t containerPrefix = 32768;

std::string leafName(const fs::path& path) { return path.filename().string(); }

void addFolder(const SeedCorpus& corpus, std::string_view target, const std::string& name, const fs::path& first,
               const std::vector<fs::path>& others) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& other : others) files.emplace_back(leafName(other), fileBytes(other, containerPrefix));
    corpus.add(target, name, folderInput(fileBytes(first), files));
}

void writeSmallSafetensors(const SeedCorpus& corpus) {
    const auto folder = corpus.scratch("safetensors");
    const std::string header =
        R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
        R"("b":{"dtype":"BF16","shape":[3],"data_offsets":[16,22]},"c":{"dtype":"U8","shape":[],"data_offsets":[22,23]}})";
    const auto path = (folder / "small.safetensors").string();
    writeSafetensors(path, header, floatBytes({1, 2, 3, 4}) + std::string(7, '\x01'));
    corpus.add("safetensors-header", "small", fileBytes(path));
}

}  // namespace

void writeArtifactSeeds(const SeedCorpus& corpus) {
    writeSmallSafetensors(corpus);
    const fs::path folder = corpus.scratch("tiny-k3");
    const auto published = k3generator::generatePublishedUnitTinyK3(folder.string(), 1);

    corpus.add("k3-config", "generated.json", fileBytes(folder / "config.json"));
    corpus.addFilePrefix("k3-rank-file", "generated.model", folder / "tiktoken.model", 65536);
    corpus.addFilePrefix("safetensors-header", "generated", folder / "model.safetensors", 65536);

    // The checkpoint's expert containers: the manifest with the containers it names.
    const fs::path experts = published.checkpoint.expertFolder();
    std::vector<fs::path> containers;
    for (const auto& entry : fs::directory_iterator(experts)) {
        if (entry.path().filename() != "manifest.json") containers.push_back(entry.path());
    }
    std::sort(containers.begin(), containers.end());
    addFolder(corpus, "expert-containers", "manifest-only", experts / "manifest.json", {});
    if (!containers.empty()) {
        addFolder(corpus, "expert-containers", "with-first", experts / "manifest.json", {containers.front()});
        addTileContainerPrefix(corpus, "checkpoint-derived", containers.front(), 131072);
    }

    // Both published artifacts: layer manifests, the index, and container headers.
    for (const auto* truth :
         {published.plain ? &*published.plain : nullptr, published.coded ? &*published.coded : nullptr}) {
        if (truth == nullptr) continue;
        const std::string kind = truth->coded ? "coded" : "plain";
        std::size_t manifests = 0;
        for (const auto& [relative, bytes] : truth->fileBytes) {
            const fs::path path = fs::path(truth->root) / relative;
            const std::string leaf = leafName(path);
            if (leaf == "index.json") {
                corpus.add("published-artifact", kind + "-index.json", fileBytes(path));
                corpus.add("download-job", kind + "-index.json", fileBytes(path));
            } else if (leaf.starts_with("layer") && leaf.ends_with("-manifest.json") && manifests < 2) {
                ++manifests;
                addFolder(corpus, "published-artifact", kind + "-" + leaf, path, {});
            } else if (leaf.ends_with(".coded") && bytes <= (1u << 20)) {
                corpus.addFilePrefix("coded-region", kind + "-" + leaf, path, 65536);
            }
        }
    }
}

}  // namespace corvane::fuzzseeds
