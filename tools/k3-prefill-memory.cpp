// k3-prefill-memory: what the prefill pass of a K3 run holds beyond its floor and its generation
// state, measured with the kernel's high-water mark. Runs a published K3 artifact (the chat preset
// by default) on the K3 decode runner at a stated scale under an unlimited budget, one new token
// per run, for prompts of the given lengths, and prints one JSON line per prompt: its length, the
// run's peak (VmHWM over the run) and source, the floor and state the run stated, the computed
// prefill bytes, and what the peak left over for the prefill (peak - floor without its runtime
// allowance - state), beside the fitted constants.
//
//   k3-prefill-memory --model DIR [--lengths 8,128,...] [--cache-limit BYTES]
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/chat/RunnerChatEngine.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "tools/support/HelpOption.hpp"

namespace {

using namespace corvane;

void printUsage(std::ostream& out) {
    out << "usage: k3-prefill-memory --model DIR [--lengths 8,128,...] [--cache-limit BYTES]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "k3-prefill-memory: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    std::string model;
    std::vector<std::int64_t> lengths{8, 64, 128, 256, 512, 1024, 1536, 2048};
    std::int64_t cacheLimit = 8 << 20;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (arg == "--model") {
            model = value;
        } else if (arg == "--lengths") {
            lengths.clear();
            std::stringstream in(value);
            for (std::string part; std::getline(in, part, ',');) lengths.push_back(std::stoll(part));
        } else if (arg == "--cache-limit") {
            cacheLimit = std::stoll(value);
        } else {
            usage("unknown option " + arg);
        }
    }
    if (model.empty()) usage("--model is required");
    try {
        TemporaryFolder work;
        const std::string root = model + "/artifact";
        RunnerChatEngineOptions engineOptions;
        engineOptions.artifactRoot = root;
        engineOptions.workingDirectory = work.file("run");
        engineOptions.budgetBytes = std::uint64_t{1} << 40;
        engineOptions.minimumBudgetBytes = 1;
        engineOptions.maximumNewTokens = 1;
        engineOptions.tensorCacheLimitBytes = cacheLimit;
        RunnerChatEngine engine(engineOptions);
        const TinyK3Config config = TinyK3Config::fromDirectory(root);
        const auto state = K3GenerationStateMemory::init(config);
        for (const std::int64_t length : lengths) {
            std::vector<std::int64_t> prompt(static_cast<std::size_t>(length));
            for (std::size_t i = 0; i < prompt.size(); ++i) {
                prompt[i] = static_cast<std::int64_t>((i * 7919 + 13) % static_cast<std::size_t>(config.vocabSize));
            }
            RunSession session = engine.start(prompt, 1);
            nlohmann::json record;
            while (auto event = session.events.next()) {
                if (const auto* finished = event->as<RunEvent::Finished>()) {
                    const auto& bytes = *finished->summary.resultJSON;
                    record = parseBoundedJSON<nlohmann::json>(
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                }
            }
            const auto peak = record.at("peakFootprintBytes").get<std::uint64_t>();
            const auto floor = record.at("statedFloorBytes").get<std::uint64_t>();
            const std::uint64_t stateBytes = state.totalBytes(length);
            const std::uint64_t base = floor - K3StatedRunBudget::runtimeAllowanceBytes + stateBytes;
            nlohmann::ordered_json line;
            line["promptTokens"] = length;
            line["peakBytes"] = peak;
            line["peakSource"] = record.at("peakFootprintSource");
            line["floorBytes"] = floor;
            line["stateBytes"] = stateBytes;
            line["prefillBytesComputed"] = K3StatedRunBudget::prefillBytes(config, length);
            line["leftForPrefillBytes"] = peak > base ? peak - base : 0;
            line["mlaHeads"] = config.numAttentionHeads;
            std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << "k3-prefill-memory: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
