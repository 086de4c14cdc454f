// Runs the float64 DeepSeek V4.1 reference over a generated artifact folder (as v41-tiny-generate
// writes it) and prints, as JSON, the greedy ids after the prompt and after each decode step, each
// choice's top-1/top-2 gap over max|logit|, the smallest router and index margins, the SHA-256 of
// each step's logits as little-endian float32, and the logits themselves as --logits asks.
// --forced feeds the given ids after the prompt instead of the chosen ones (teacher forcing): one
// step per forced id, the last one never fed (it replaces --steps). --fault makes the reference
// wrong on purpose (experts 0 and 1 trading weights in every block, or the final norm losing its
// weight), so that a comparison can show it notices.
//
// --logits-out FILE writes every step's logits there as little-endian float64, step after step.
//
// v41-reference --dir DIR --prompt 1,2,3 (--steps N | --forced 4,5,6) [--activation reference-fp8|exact]
//               [--logits all|last|none] [--logits-out FILE] [--fault none|swapped-experts|dropped-norm]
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
#include "tools/support/HelpOption.hpp"
#include "tools/support/IdList.hpp"
#include "tools/support/ReferenceLogitsFile.hpp"

namespace {

using namespace corvane;

void printUsage(std::ostream& out) {
    out << "usage: v41-reference --dir DIR --prompt 1,2,3 (--steps N | --forced 4,5,6) "
           "[--activation reference-fp8|exact]\n"
           "                     [--logits all|last|none] [--logits-out FILE]\n"
           "                     [--fault none|swapped-experts|dropped-norm]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "v41-reference: " << problem << "\n";
    printUsage(std::cerr);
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
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    std::string folder;
    std::optional<std::vector<std::int64_t>> prompt;
    std::optional<std::int64_t> steps;
    std::string activation = "reference-fp8";
    std::string logits = "last";
    std::vector<std::int64_t> forced;
    std::string logitsOut;
    auto fault = v41reference::V41ReferenceFault::none;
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
        } else if (arg == "--logits-out") {
            logitsOut = value;
        } else if (arg == "--forced") {
            forced = tools::parseIdList(value, [](const std::string& problem) { usage(problem); });
        } else if (arg == "--fault") {
            if (value == "none") {
                fault = v41reference::V41ReferenceFault::none;
            } else if (value == "swapped-experts") {
                fault = v41reference::V41ReferenceFault::swappedExperts;
            } else if (value == "dropped-norm") {
                fault = v41reference::V41ReferenceFault::droppedNorm;
            } else {
                usage("--fault must be none, swapped-experts or dropped-norm");
            }
        } else if (arg == "--logits") {
            if (value != "all" && value != "last" && value != "none") usage("--logits must be all, last or none");
            logits = value;
        } else {
            usage("unknown option " + arg);
        }
    }
    if (!forced.empty()) {
        if (steps) usage("--steps and --forced are exclusive");
        steps = static_cast<std::int64_t>(forced.size()) - 1;
    }
    if (folder.empty() || !prompt || !steps) usage("--dir, --prompt and --steps (or --forced) are required");
    try {
        const v41reference::V41NetworkReference reference(folder, {activation == "reference-fp8", fault});
        const v41reference::V41GreedyRun run = v41reference::runGreedy(reference, *prompt, *steps, forced);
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
        out["vocabulary"] = reference.geometry().vocabulary;
        if (!logitsOut.empty()) tools::writeReferenceLogits(logitsOut, run.logits);
        if (logits == "all") out["logits"] = run.logits;
        if (logits == "last") out["logits"] = nlohmann::json::array({run.logits.back()});
        std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "v41-reference: %s\n", error.what());
        return 1;
    }
    return 0;
}
