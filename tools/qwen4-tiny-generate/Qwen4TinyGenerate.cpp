// qwen4-tiny-generate --seed N --preset unit|chat|bench|decode-bench [--format container] --out DIR
//   [--layout mlx-lm|mlx-vlm] [--norm offset_one|folded] [--inject merged|separate]
//   [--router softmax-then-top-k|top-k-then-softmax] [--tie lower|higher] [--tensors placeholder|model]
// Writes a seeded tiny Qwen4 container (config.json, manifest.json, stream, tile and row-page files,
// generator.json) into DIR and prints a JSON summary. The only format is the container.
// Presets: "unit" the smallest trees; "chat" the tokenizer's vocabulary of 248,320 ids (its stop ids
// 248044 and 248046 exist) with a seeded rank file "tiktoken.model" and a "LICENSE" (a container
// also gets the manifest's metadata identities and a hexadecimal source revision); "bench" 64
// experts, 8 per token; "decode-bench" as a container 504 experts of width 4608, 8 per token, over
// 4 GiB with the chat's rank file and licence but the small vocabulary. The free space of DIR's
// volume is checked before anything is written. --tensors model writes every dense tensor the Qwen4
// model binds, so that the model (and tools/qwen4-reference) run over the container.
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"
#include "tools/support/HelpOption.hpp"

using namespace corvane;

namespace {

constexpr const char* usageText =
    "usage: qwen4-tiny-generate --seed N --preset unit|chat|bench|decode-bench [--format container] --out DIR "
    "[--layout mlx-lm|mlx-vlm] [--norm offset_one|folded] [--inject merged|separate] [--router "
    "softmax-then-top-k|top-k-then-softmax] [--tie lower|higher] [--tensors placeholder|model]\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "qwen4-tiny-generate: " << problem << "\n" << usageText;
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::map<std::string, std::string> values{{"--preset", "unit"}, {"--format", "container"}, {"--seed", "1"}};
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) usage("missing value for " + key);
        values[key] = argv[i + 1];
    }
    for (const auto& [key, value] : values) {
        static const char* known[] = {"--seed", "--preset", "--format", "--out", "--layout",
                                      "--norm", "--inject", "--router", "--tie", "--tensors"};
        if (std::find(std::begin(known), std::end(known), key) == std::end(known)) usage("unknown option " + key);
    }
    if (!values.contains("--out")) usage("--out is required");
    const std::optional<qwen4testing::TinyPreset> preset = qwen4testing::tinyPresetNamed(values["--preset"]);
    if (!preset) usage("preset '" + values["--preset"] + "' is none of unit, chat, bench, decode-bench");
    if (values["--format"] != "container") usage("format '" + values["--format"] + "' is not container");
    qwen4testing::TinyContainerOptions options;
    const std::string& seedText = values["--seed"];
    const auto parsed = std::from_chars(seedText.data(), seedText.data() + seedText.size(), options.seed);
    if (parsed.ec != std::errc() || parsed.ptr != seedText.data() + seedText.size()) usage("--seed must be a number");
    const auto choose = [&](const std::string& key, const std::string& first, const std::string& second) {
        const auto found = values.find(key);
        if (found == values.end() || found->second == first) return false;
        if (found->second == second) return true;
        usage(key + " must be " + first + " or " + second);
    };
    options.layout = choose("--layout", "mlx-lm", "mlx-vlm") ? Qwen4ModuleLayout::mlxVLM : Qwen4ModuleLayout::mlxLM;
    options.normConvention = choose("--norm", "offset_one", "folded") ? Qwen4NormWeightConvention::folded
                                                                      : Qwen4NormWeightConvention::offsetOne;
    options.mergedInject = !choose("--inject", "merged", "separate");
    options.routerArithmetic = choose("--router", "softmax-then-top-k", "top-k-then-softmax")
                                   ? Qwen4RouterArithmetic::topKThenSoftmax
                                   : Qwen4RouterArithmetic::softmaxThenTopK;
    options.tieRule = choose("--tie", "lower", "higher") ? Qwen4SparseAttentionTieRule::higherGroupIndex
                                                         : Qwen4SparseAttentionTieRule::lowerGroupIndex;
    options.modelTensors = choose("--tensors", "placeholder", "model");
    try {
        options = qwen4testing::containerPreset(*preset, options);
        qwen4testing::requireFreeSpace(values["--out"], qwen4testing::containerBytesBound(options));
        const nlohmann::json manifest = qwen4testing::writeTinyContainer(values["--out"], options);
        const nlohmann::json summary{{"out", values["--out"]},
                                     {"seed", options.seed},
                                     {"preset", values["--preset"]},
                                     {"format", "container"},
                                     {"vocabulary", options.vocabulary},
                                     {"experts", options.experts},
                                     {"files", manifest["files"].size()},
                                     {"tensors", manifest["tensors"].size()},
                                     {"container_bytes", manifest["container_bytes"]}};
        std::printf("%s\n", summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qwen4-tiny-generate: %s\n", error.what());
        return 1;
    }
    return 0;
}
