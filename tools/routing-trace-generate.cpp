// Writes a seeded synthetic routing trace file (uniform, or Zipf over a seeded rank permutation)
// and prints the locality of each layer as JSON.
//
// routing-trace-generate --out FILE [--name TEXT] [--layers N] [--experts N] [--top-k N]
//                        [--tokens N] [--distribution uniform|zipf] [--zipf-exponent X]
//                        [--seed N] [--rank-permutation-seed N] [--hidden-seed N]
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "experts/routing/RoutingTrace.hpp"
#include "experts/routing/RoutingTraceGenerator.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "tools/support/HelpOption.hpp"

// Turns option pairs into generator settings, generates the trace, writes it, and reports locality
// from the file as loaded back, not from the trace in memory. Generation comes before writing, so
// settings that make the generator throw leave the output path untouched. Command-line mistakes
// end with status 2, and exceptions while generating, writing or loading with status 1.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: routing-trace-generate --out FILE [--name TEXT] [--layers N] [--experts N] [--top-k N] "
                     "[--tokens N]\n       [--distribution NAME] [--zipf-exponent X] [--seed N] "
                     "[--rank-permutation-seed N] [--hidden-seed N]\n";
        return 0;
    }
    corvane::RoutingTraceGeneratorOptions options;
    std::string out;
    std::int64_t layers = 1;
    // Options come strictly in pairs after the program name, so a well-formed argc is odd: `--out
    // t.json --tokens 100` makes it 5. An even count skips the loop and goes straight to the usage
    // text. Help is handled earlier because a lone flag would fail this test.
    bool usage = argc % 2 == 0;
    for (int i = 1; !usage && i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        // Text that is not a number reads as 0. For --layers the check after the loop refuses
        // that; the other values go to the generator as they are.
        const auto number = [&] { return std::strtoll(value.c_str(), nullptr, 10); };
        const auto unsignedNumber = [&] {
            return static_cast<std::uint64_t>(std::strtoull(value.c_str(), nullptr, 10));
        };
        if (arg == "--out") {
            out = value;
        } else if (arg == "--name") {
            options.name = value;
        } else if (arg == "--layers") {
            layers = number();
        } else if (arg == "--experts") {
            options.numExperts = number();
        } else if (arg == "--top-k") {
            options.expertsPerToken = number();
        } else if (arg == "--tokens") {
            options.tokens = number();
        } else if (arg == "--distribution") {
            options.distribution = value;
        } else if (arg == "--zipf-exponent") {
            options.zipfExponent = std::strtod(value.c_str(), nullptr);
        } else if (arg == "--seed") {
            options.seed = unsignedNumber();
        } else if (arg == "--rank-permutation-seed") {
            options.rankPermutationSeed = unsignedNumber();
        } else if (arg == "--hidden-seed") {
            options.hiddenSeed = unsignedNumber();
        } else {
            usage = true;
        }
    }
    if (usage || out.empty() || layers < 1) {
        std::cerr << "usage: routing-trace-generate --out FILE [--name TEXT] [--layers N] [--experts N] [--top-k N]\n"
                     "       [--tokens N] [--distribution uniform|zipf] [--zipf-exponent X] [--seed N]\n"
                     "       [--rank-permutation-seed N] [--hidden-seed N]\n";
        return 2;
    }
    // Replaces whatever layers the options start with by 0 to layers - 1.
    options.layers.clear();
    for (std::int64_t layer = 0; layer < layers; ++layer) options.layers.push_back(layer);
    try {
        const corvane::RoutingTrace trace = corvane::generateRoutingTrace(options);
        corvane::writeFileAtomically(
            out,
            corvane::routingTraceDocument(trace).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        // Loading the file again makes the report describe what a later reader will get, and a
        // file that cannot be loaded ends in the catch block.
        const corvane::RoutingTrace loaded = corvane::RoutingTrace::load(out);
        nlohmann::ordered_json report = nlohmann::ordered_json::object();
        report["file"] = out;
        report["locality"] = nlohmann::ordered_json::array();
        // The layer numbers come from the loaded selections themselves, which is why the locality
        // result is dereferenced without a check.
        for (const auto& [layer, rows] : loaded.selections) report["locality"].push_back(*loaded.locality(layer));
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "routing-trace-generate: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
