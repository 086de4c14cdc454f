// Writes a seeded tiny Kimi K3 checkpoint folder (configuration, safetensors weights, routed-expert
// unit, rank file and generator record) and prints its generator record as JSON. With --artifact it
// also writes the published artifact of the same model into DIR/artifact (plain) and
// DIR/artifact-coded (coded), widening routed experts too small to publish one per tile, and adds
// the artifacts' sizes to the printed record. A seed whose probe is too narrow for exact id
// comparisons is reported on standard error.
//
// k3-tiny-generate --seed N --preset unit|chat|bench|probe --out DIR [--artifact plain|coded|both]
#include <cstdlib>
#include <iostream>
#include <string>

#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

void printUsage(std::ostream& out) {
    out << "usage: k3-tiny-generate --seed N --preset unit|chat|bench|probe --out DIR [--artifact plain|coded|both]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "k3-tiny-generate: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    using namespace corvane::k3generator;
    std::string out;
    std::optional<std::int64_t> seed;
    std::optional<TinyK3Preset> preset;
    std::optional<PublishedArtifactKinds> artifact;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (arg == "--out") {
            out = value;
        } else if (arg == "--seed") {
            seed = corvane::tools::parsePositive(value, "--seed", usage);
        } else if (arg == "--preset") {
            preset = tinyK3PresetFromText(value);
            if (!preset) usage("--preset must be unit, chat, bench or probe, not '" + value + "'");
        } else if (arg == "--artifact") {
            artifact = publishedArtifactKindsFromText(value);
            if (!artifact) usage("--artifact must be plain, coded or both, not '" + value + "'");
        } else {
            usage("unknown option " + arg);
        }
    }
    if (out.empty() || !seed || !preset) usage("--seed, --preset and --out are required");
    try {
        const TinyK3GeneratorOptions options = tinyK3PresetOptions(*preset, static_cast<std::uint64_t>(*seed));
        if (artifact) {
            const PublishedTinyK3 published = generatePublishedTinyK3(out, options, *artifact);
            std::cout << publishedTinyK3Record(published).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                      << "\n";
            return 0;
        }
        const GeneratedTinyK3 generated = generateTinyK3Checkpoint(out, options);
        std::cout << generated.record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!generated.probe.accepted) {
            std::cerr << "k3-tiny-generate: seed " << *seed
                      << " is not accepted for exact id comparisons: its probe's routing margin or logit gap is "
                         "too narrow (see \"probe\"); the checkpoint is complete all the same\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "k3-tiny-generate: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
