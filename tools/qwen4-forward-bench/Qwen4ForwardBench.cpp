// qwen4-forward-bench [--folder DIR] [--tokens N] [--profile timed]
// Writes a tiny Qwen4 container at the "bench" preset's widths (64 experts, 8 per token) with every
// tensor the model binds into DIR (default: a fresh temporary folder), builds the model at the
// residency rung "everything" (all data in memory before timing) and decodes N tokens (default 24)
// one position at a time. Before each token a memory read pass gives the bandwidth anchor of that
// moment; the token's quantized bytes touched (every dense weight, the head and the k chosen
// experts of each layer) over its time is set beside it. Prints JSON with the medians and ratio
// (also the fastest token and best ratio, and the load average: on a busy machine the median
// mostly measures waiting for a core);
// with --profile timed also the decode profile's phase times (which add their own marks). Then, for
// several passes of T tokens over a context of C positions, the array library's peak increase
// during the pass beside the pass transient estimate, and their ratio (the estimate should never
// be below the measure).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/state/Qwen4PassTransient.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"

using namespace corvane;

namespace {

// The one-minute load average, so that a figure taken on a shared machine says how busy it was.
double loadAverage() {
    double load = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1;
        std::fclose(file);
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: qwen4-forward-bench [--folder DIR] [--tokens N] [--profile]\n";
        return 0;
    }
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
            {"tokenSecondsFastest", *std::min_element(seconds.begin(), seconds.end())},
            {"ratioBest", *std::max_element(ratios.begin(), ratios.end())},
            {"loadAverage", loadAverage()},
            {"oursGBPerSecond", bytesPerToken / tools::median(seconds) / 1e9},
            {"anchor", "multi-threaded read of a 1 GiB buffer just before each token"},
            {"anchorGBPerSecond", tools::median(anchors)},
            {"ratio", tools::median(ratios)},
            {"target", 0.4},
            {"tokenSeconds", seconds},
        };
        nlohmann::json transient = nlohmann::json::array();
        for (const auto& [passTokens, context] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                 {1, 64}, {16, 16}, {64, 64}, {64, 256}, {256, 256}, {128, 512}}) {
            Qwen4ModelState passState = model.makeState();
            std::vector<std::int64_t> ids;
            for (std::int64_t p = 0; p < context; ++p) ids.push_back(3 + (p * 7919) % 1000);
            const std::vector<std::int64_t> before(ids.begin(), ids.end() - passTokens);
            if (!before.empty()) model.prefill(before, passState, 128);
            tensor::reset_peak_memory();
            const auto active = static_cast<std::int64_t>(tensor::get_active_memory());
            model.pass(std::vector<std::int64_t>(ids.end() - passTokens, ids.end()), passState);
            const std::int64_t measured = static_cast<std::int64_t>(tensor::get_peak_memory()) - active;
            const std::uint64_t estimate =
                Qwen4PassTransient::estimate(config, passTokens, context, 2, true, modelOptions.attentionScoreBytes)
                    .peakBytes();
            transient.push_back(
                {{"tokens", passTokens},
                 {"context", context},
                 {"measuredPeakIncreaseBytes", measured},
                 {"estimatePeakBytes", estimate},
                 {"estimateOverMeasured", measured > 0 ? static_cast<double>(estimate) / measured : 0.0}});
        }
        nlohmann::json printed = out;
        printed["passTransient"] = transient;
        if (const auto summary = model.profileSummary()) printed["profile"] = *summary;
        std::printf("%s\n", printed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        if (folder.empty()) std::filesystem::remove_all(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qwen4-forward-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
