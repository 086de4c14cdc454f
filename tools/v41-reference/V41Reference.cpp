// Runs the float64 DeepSeek V4.1 reference over a generated artifact folder (as v41-tiny-generate
// writes it) and prints, as JSON, the greedy ids after the prompt and after each decode step, each
// choice's top-1/top-2 gap over max|logit|, the smallest router and index margins, the SHA-256 of
// each step's logits as little-endian float32, and the logits themselves as --logits asks.
//
// v41-reference --dir DIR --prompt 1,2,3 --steps N [--activation reference-fp8|exact]
//               [--logits all|last|none]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tools/support/IdList.hpp"

namespace {

using namespace corvane;

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "v41-reference: " << problem << "\n";
    std::cerr << "usage: v41-reference --dir DIR --prompt 1,2,3 --steps N [--activation reference-fp8|exact] "
                 "[--logits all|last|none]\n";
    std::exit(2);
}

std::int64_t wholeNumber(std::string_view text, const std::string& what) {
    return tools::parseWholeNumber(text, what, [](const std::string& problem) { usage(problem); });
}

// SHA-256 of the logits as little-endian float32, in lower-case hex.
std::string logitsDigest(const std::vector<double>& logits) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(logits.size() * 4);
    for (const double value : logits) {
        const float f = static_cast<float>(value);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, 4);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    const SHA256::Digest digest = SHA256::digest(bytes.data(), bytes.size());
    return hexString(digest);
}

// A margin of +∞ (no choice was close) is printed as null.
nlohmann::json margin(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    std::optional<std::vector<std::int64_t>> prompt;
    std::optional<std::int64_t> steps;
    std::string activation = "reference-fp8";
    std::string logits = "last";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--dir") {
            folder = value;
        } else if (arg == "--prompt") {
            prompt = tools::parseIdList(value, [](const std::string& problem) { usage(problem); });
        } else if (arg == "--steps") {
            steps = wholeNumber(value, "--steps");
        } else if (arg == "--activation") {
            if (value != "reference-fp8" && value != "exact") usage("--activation must be reference-fp8 or exact");
            activation = value;
        } else if (arg == "--logits") {
            if (value != "all" && value != "last" && value != "none") usage("--logits must be all, last or none");
            logits = value;
        } else {
            usage("unknown option " + arg);
        }
    }
    if (folder.empty() || !prompt || !steps) usage("--dir, --prompt and --steps are required");
    try {
        const v41reference::V41NetworkReference reference(folder, {activation == "reference-fp8"});
        const v41reference::V41GreedyRun run = v41reference::runGreedy(reference, *prompt, *steps);
        nlohmann::json digests = nlohmann::json::array();
        for (const auto& step : run.logits) digests.push_back(logitsDigest(step));
        nlohmann::json out{{"prompt", *prompt},
                           {"steps", *steps},
                           {"activation", activation},
                           {"ids", run.ids},
                           {"topMargins", run.topMargins},
                           {"smallestRouterMargin", margin(run.smallestRouterMargin)},
                           {"smallestIndexMargin", margin(run.smallestIndexMargin)},
                           {"logitsSHA256", digests}};
        if (logits == "all") out["logits"] = run.logits;
        if (logits == "last") out["logits"] = nlohmann::json::array({run.logits.back()});
        std::printf("%s\n", out.dump().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "v41-reference: %s\n", error.what());
        return 1;
    }
    return 0;
}
