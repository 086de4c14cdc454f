// Runs the independent float64 K3 reference over a tiny checkpoint folder, reading the files itself,
// and prints JSON: the prompt, the greedy ids, every forward's logits and routed expert ids, the
// smallest relative routing margin and the smallest top-1/top-2 logit gap.
//
// k3-reference --checkpoint DIR [--prompt ID,ID,...] [--steps N] [--fault none|swapped-experts|dropped-norm]
// Without --prompt (and --steps) the folder's "generator.json" probe prompt (and steps) are used.
// --fault plants a fault in the weights read (routed experts 0 and 1 trading weights in every MoE
// layer, or the final norm losing its weight), so that a check can show it notices one.
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include <unistd.h>
#include "kimi-k3/reference/K3ReferenceCheckpoint.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "tools/support/HelpOption.hpp"

using corvane::FileReadCap;
using corvane::parseBoundedJSON;
using corvane::readWholeFile;

namespace {

void printUsage(std::ostream& out) {
    out << "usage: k3-reference --checkpoint DIR [--prompt ID,ID,...] [--steps N]\n"
           "                    [--fault none|swapped-experts|dropped-norm]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "k3-reference: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

std::int64_t wholeNumber(std::string_view text, const std::string& what) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) {
        usage(what + " must be a whole number, not '" + std::string(text) + "'");
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    using namespace corvane::k3reference;
    std::string folder;
    std::optional<std::vector<std::int64_t>> prompt;
    std::optional<std::int64_t> steps;
    ReferenceFault fault = ReferenceFault::none;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (arg == "--checkpoint") {
            folder = value;
        } else if (arg == "--prompt") {
            prompt.emplace();
            std::size_t start = 0;
            while (start <= value.size()) {
                const std::size_t comma = std::min(value.find(',', start), value.size());
                prompt->push_back(wholeNumber(std::string_view(value).substr(start, comma - start), "a prompt id"));
                start = comma + 1;
            }
        } else if (arg == "--steps") {
            steps = wholeNumber(value, "--steps");
        } else if (arg == "--fault") {
            if (value == "none") {
                fault = ReferenceFault::none;
            } else if (value == "swapped-experts") {
                fault = ReferenceFault::swappedExperts;
            } else if (value == "dropped-norm") {
                fault = ReferenceFault::droppedNorm;
            } else {
                usage("unknown fault " + value);
            }
        } else {
            usage("unknown option " + arg);
        }
    }
    if (folder.empty()) usage("--checkpoint is required");
    try {
        if (!prompt || !steps) {
            if (::access((folder + "/generator.json").c_str(), F_OK) != 0) {
                usage("without generator.json, --prompt and --steps are required");
            }
            const nlohmann::json generator = parseBoundedJSON<nlohmann::json>(
                readWholeFile(folder + "/generator.json", FileReadCap{"generator record", 16ull << 20}));
            if (!prompt) prompt = generator.at("probe_prompt").get<std::vector<std::int64_t>>();
            if (!steps) steps = generator.at("probe_decode_steps").get<std::int64_t>();
        }
        ReferenceCheckpoint checkpoint = loadReferenceCheckpoint(folder);
        plantFault(checkpoint, fault);
        for (const std::int64_t id : *prompt) {
            if (id >= checkpoint.vocabSize) usage("prompt id " + std::to_string(id) + " is outside the vocabulary");
        }
        const ReferenceRun run = runReferenceGreedy(checkpoint, *prompt, *steps);
        std::cout << referenceRunJSON(run).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "k3-reference: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
