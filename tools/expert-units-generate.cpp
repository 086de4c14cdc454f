// Writes a unit directory of synthetic MXFP4 routed-expert containers with its "manifest.json":
// one container per layer and projection, experts shuffled over the tiles (seeded), the slots left
// over listing ids a second time. Prints a JSON summary.
//
// expert-units-generate --out DIR [--layers N] [--experts N] [--experts-per-tile N]
//                       [--rows-per-expert N] [--in-features N] [--repeated N] [--seed N]
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "tools/support/HelpOption.hpp"

// Turns option pairs into generator settings, writes the unit, then loads it back from disk and
// summarises what was loaded. Bad arguments exit with 2 before anything is written; an exception
// while writing or loading exits with 1.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: expert-units-generate --out DIR [--layers N] [--experts N] [--experts-per-tile N]\n       "
                     "[--rows-per-expert N] [--in-features N] [--repeated] [--seed N]\n";
        return 0;
    }
    corvane::testing::SyntheticExpertUnitOptions options;
    std::string out;
    std::int64_t layers = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        // strtoll gives 0 for text that does not start with a number; for --layers the range check
        // after the loop then refuses it.
        const auto number = [&] { return std::strtoll(value.c_str(), nullptr, 10); };
        if (arg == "--out") {
            out = value;
        } else if (arg == "--layers") {
            layers = number();
        } else if (arg == "--experts") {
            options.experts = number();
        } else if (arg == "--experts-per-tile") {
            options.expertsPerTile = number();
        } else if (arg == "--rows-per-expert") {
            options.rowsPerExpert = number();
        } else if (arg == "--in-features") {
            options.inFeatures = number();
        } else if (arg == "--repeated") {
            options.repeatedSlots = number();
        } else if (arg == "--seed") {
            options.seed = static_cast<std::uint64_t>(number());
        } else {
            // Clearing `out` sends an unknown option to the usage message below, even if --out was
            // given earlier.
            out.clear();
            break;
        }
    }
    // The program name plus whole pairs makes argc odd. An even argc means an option was left
    // without its value, as in `--out d --layers`, where argc is 4.
    if (out.empty() || argc % 2 == 0 || layers < 1) {
        std::cerr << "usage: expert-units-generate --out DIR [--layers N] [--experts N] [--experts-per-tile N]\n"
                     "       [--rows-per-expert N] [--in-features N] [--repeated N] [--seed N]\n";
        return 2;
    }
    // Replaces the default layer list with 0 to N-1, so --layers 3 gives 0, 1, 2.
    options.layers.clear();
    for (std::int64_t layer = 0; layer < layers; ++layer) options.layers.push_back(layer);
    try {
        (void)corvane::testing::writeSyntheticExpertUnit(out, options);
        // Loading the unit again means the counts describe the files as a reader sees them, and a
        // unit that cannot be loaded ends in the error path.
        const auto containers = corvane::RoutedExpertContainers::load(out);
        std::cout << nlohmann::json{{"directory", out},
                                    {"containers", containers.entries().size()},
                                    {"total_bytes", containers.totalBytes()}}
                         .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
    } catch (const std::exception& error) {
        std::cerr << "expert-units-generate: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
