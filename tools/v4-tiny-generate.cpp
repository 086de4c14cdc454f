// Writes a seeded tiny DeepSeek V4 checkpoint folder (configuration, tokenizer, safetensors weights
// and generator record) and prints its generator record as JSON. With --artifact it also repacks the
// checkpoint, byte for byte, into the published artifact DIR/artifact and prints its index too.
//
// v4-tiny-generate [--seed N] --preset unit|chat|bench --out DIR [--artifact]   (the preset's own seed by default)
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

void printUsage(std::ostream& out) {
    out << "usage: v4-tiny-generate [--seed N] --preset unit|chat|bench --out DIR [--artifact]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "v4-tiny-generate: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    using namespace corvane::v4generator;
    std::string out;
    std::optional<std::int64_t> seed;
    std::optional<V4TinyPreset> preset;
    bool artifact = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--artifact") {
            artifact = true;
            --i;  // a flag without a value
            continue;
        }
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (arg == "--out") {
            out = value;
        } else if (arg == "--seed") {
            seed = corvane::tools::parsePositive(value, "--seed", usage);
        } else if (arg == "--preset") {
            preset = v4TinyPresetFromText(value);
            if (!preset) usage("--preset must be unit, chat or bench, not '" + value + "'");
        } else {
            usage("unknown option " + arg);
        }
    }
    if (out.empty() || !preset) usage("--preset and --out are required");
    if (!seed) seed = static_cast<std::int64_t>(v4TinyPresetSeed(*preset));
    try {
        const GeneratedV4Tiny generated =
            generateV4TinyCheckpoint(out, v4TinyPresetOptions(*preset, static_cast<std::uint64_t>(*seed)));
        std::cout << generated.record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (artifact) {
            const WrittenV4Artifact written =
                writeV4Artifact(out, out + "/artifact", static_cast<std::uint64_t>(*seed));
            std::cout << written.index.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "v4-tiny-generate: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
