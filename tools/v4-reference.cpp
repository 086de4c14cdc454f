// Runs the float64 DeepSeek V4 reference over a checkpoint folder (as v4-tiny-generate writes
// it) and prints, as JSON, the greedy ids after the prompt and after each decode step, each id's
// top-1/top-2 gap over max|logit|, the smallest router and index margins, and the logits each id
// was chosen from. Without --prompt-ids the probe of the folder's "generator.json" runs.
// --forced feeds the given ids after the prompt instead of the greedy ones (teacher forcing): one
// step per forced id, the last one never fed. --fault makes the reference wrong on purpose (experts
// 0 and 1 trading weights in every layer, or the final norm losing its weight), so that a
// comparison can show it notices.
//
// --logits-out FILE writes every step's logits there as little-endian float64, step after step.
//
// v4-reference --checkpoint DIR [--prompt-ids 1,2,3] [--decode N | --forced 4,5,6] [--logits all|last|none]
//              [--logits-out FILE] [--fault none|swapped-experts|dropped-norm]
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v4/reference/V4ReferenceModel.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/ReferenceLogitsFile.hpp"

namespace {

constexpr corvane::FileReadCap recordCap{"generator record", 64u << 20};

void printUsage(std::ostream& out) {
    out << "usage: v4-reference --checkpoint DIR [--prompt-ids 1,2,3] [--decode N | --forced 4,5,6]\n"
           "                    [--logits all|last|none] [--logits-out FILE]\n"
           "                    [--fault none|swapped-experts|dropped-norm]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "v4-reference: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

std::int64_t wholeNumber(std::string_view text, const std::string& what) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0)
        usage(what + " must be a non-negative integer, not '" + std::string(text) + "'");
    return value;
}

std::vector<std::int64_t> idList(const std::string& text) {
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        ids.push_back(wholeNumber(std::string_view(text).substr(start, comma - start), "a prompt id"));
        start = comma + 1;
    }
    return ids;
}

nlohmann::json margin(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    using namespace corvane;
    std::string folder;
    std::optional<std::vector<std::int64_t>> prompt;
    std::optional<std::int64_t> decode;
    std::vector<std::int64_t> forced;
    auto fault = v4reference::V4ReferenceFault::none;
    std::string logits = "last";
    std::string logitsOut;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (arg == "--checkpoint") {
            folder = value;
        } else if (arg == "--prompt-ids") {
            prompt = idList(value);
        } else if (arg == "--decode") {
            decode = wholeNumber(value, "--decode");
        } else if (arg == "--logits-out") {
            logitsOut = value;
        } else if (arg == "--forced") {
            forced = idList(value);
        } else if (arg == "--fault") {
            if (value == "none") {
                fault = v4reference::V4ReferenceFault::none;
            } else if (value == "swapped-experts") {
                fault = v4reference::V4ReferenceFault::swappedExperts;
            } else if (value == "dropped-norm") {
                fault = v4reference::V4ReferenceFault::droppedNorm;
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
    if (folder.empty()) usage("--checkpoint is required");
    if (!forced.empty()) {
        if (decode) usage("--decode and --forced are exclusive");
        decode = static_cast<std::int64_t>(forced.size()) - 1;
    }
    try {
        if (!prompt) {
            const auto record = parseBoundedJSON<nlohmann::json>(readWholeFile(folder + "/generator.json", recordCap));
            prompt = record.at("probe").at("prompt_ids").get<std::vector<std::int64_t>>();
            if (!decode) decode = record.at("probe").at("decode_steps").get<std::int64_t>();
        }
        const v4reference::V4ReferenceCheckpoint checkpoint(folder);
        const v4reference::V4ReferenceProbe probe =
            v4reference::runV4ReferenceProbe(checkpoint, *prompt, decode.value_or(0), forced, fault);
        nlohmann::json out{{"prompt_ids", *prompt},
                           {"decode_steps", decode.value_or(0)},
                           {"ids", probe.ids},
                           {"top_gaps", probe.topGaps},
                           {"router_margin", margin(probe.margins.router)},
                           {"index_margin", margin(probe.margins.index)},
                           {"logit_gap", margin(probe.margins.logits)}};
        out["vocabulary"] = checkpoint.config().vocabularySize;
        if (!logitsOut.empty()) tools::writeReferenceLogits(logitsOut, probe.logits);
        if (logits == "all") out["logits"] = probe.logits;
        if (logits == "last") out["logits"] = nlohmann::json::array({probe.logits.back()});
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "v4-reference: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
