// qwen4-forward-bench [--folder DIR] [--tokens N] [--profile timed]
// Writes a tiny Qwen4 container at the "bench" preset's widths (64 experts, 8 per token) with every
// tensor the model binds into DIR (default: a fresh temporary folder), builds the model at the
// residency rung "everything" (all data in memory before timing) and decodes N tokens (default 24)
// one position at a time. Before each token a memory read pass gives the bandwidth anchor of that
// moment; the token's quantized bytes touched (every dense weight, the head and the k chosen
// experts of each layer) over its time is set beside it. Prints JSON with the medians and ratio;
// with --profile timed also the decode profile's phase times (which add their own marks).
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"

using namespace corvane;

int main(int argc, char** argv) {
    std::string folder;
    std::int64_t tokens = 24;
    bool profiled = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--folder") {
            folder = argv[i + 1];
        } else if (key == "--profile") {
            profiled = std::string(argv[i + 1]) == "timed";
        } else if (key == "--tokens") {
            tokens = std::stoll(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: qwen4-forward-bench [--folder DIR] [--tokens N]\n");
            return 2;
        }
    }
    try {
        std::filesystem::path root = folder.empty() ? std::filesystem::temp_directory_path() /
                                                          ("qwen4-forward-bench-" + std::to_string(::getpid()))
                                                    : std::filesystem::path(folder);
        qwen4testing::TinyContainerOptions options =
            qwen4testing::containerPreset(qwen4testing::TinyPreset::bench, qwen4testing::TinyContainerOptions{});
        options.modelTensors = true;
        qwen4testing::requireFreeSpace(root.string(), qwen4testing::containerBytesBound(options));
        qwen4testing::writeTinyContainer(root.string(), options);
        const auto container = Qwen4Container::load(root.string());

        Qwen4ModelOptions modelOptions;
        modelOptions.residency = Qwen4Residency::everything;
        if (profiled) modelOptions.profile = Qwen4ProfileMode::timed;
        Qwen4Model model(container, modelOptions);
        const Qwen4Model::ResidentBytes resident = model.residentBytes();
        const Qwen4Config& config = model.config();
        // Per token: every dense weight and head tile once, k of each layer's experts.
        const std::int64_t expertBytes = resident.experts / config.routedExpertCount * config.expertsPerToken;
        const double bytesPerToken =
            static_cast<double>(resident.layerDense + resident.finalMixer + resident.head + expertBytes);

        tools::PairedAnchor anchor(std::size_t{1} << 30);
        Qwen4ModelState state = model.makeState();
        std::int64_t next = model.prefill({11, 12, 13, 14}, state).greedyTokenID;
        model.decode(next, state);  // warm-up
        std::vector<double> seconds, anchors, ratios;
        for (std::int64_t t = 0; t < tokens; ++t) {
            const double anchorRate = anchor.pass();
            const auto start = std::chrono::steady_clock::now();
            next = model.decode(next, state).greedyTokenID;
            const double elapsed = tools::secondsOf(std::chrono::steady_clock::now() - start);
            seconds.push_back(elapsed);
            anchors.push_back(anchorRate);
            ratios.push_back(bytesPerToken / elapsed / 1e9 / anchorRate);
        }
        const nlohmann::json out{
            {"benchmark", "qwen4 one-position decode, rung everything, bfloat16 activations"},
            {"quantizedBytesPerToken", bytesPerToken},
            {"tokenSecondsMedian", tools::median(seconds)},
            {"oursGBPerSecond", bytesPerToken / tools::median(seconds) / 1e9},
            {"anchor", "multi-threaded read of a 1 GiB buffer just before each token"},
            {"anchorGBPerSecond", tools::median(anchors)},
            {"ratio", tools::median(ratios)},
            {"target", 0.4},
            {"tokenSeconds", seconds},
        };
        nlohmann::json printed = out;
        if (const auto summary = model.profileSummary()) printed["profile"] = *summary;
        std::printf("%s\n", printed.dump(2).c_str());
        if (folder.empty()) std::filesystem::remove_all(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qwen4-forward-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
