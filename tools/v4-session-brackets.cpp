// v4-session-brackets: what a DeepSeek V4 generation spends building and letting go of its expert
// backends, from the phase brackets, with a backend built for every layer step beside the
// run-scoped residency (one backend for every layer for the whole run). It generates the tiny V4
// checkpoint and its published artifact in a work folder (or reads one that `v4-tiny-generate
// --artifact --out DIR` wrote, with --reuse), admits it, runs the same prompt and greedy decode
// steps both ways and prints JSON: per way the expertBackendBuild and expertBackendShutdown
// brackets (nanoseconds net of GPU time, events) and their sum per layer step, and the per-layer
// figure over the residency's. The generated folder is deleted at the end.
//
//   v4-session-brackets [--work-dir DIR] [--preset unit|chat|bench] [--decode N] [--reuse DIR]
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "deepseek-v4/session/DeepSeekV4GenerationSession.hpp"
#include "deepseek-v4/session/DeepSeekV4PlannedLayer.hpp"
#include "platform/files/WholeFile.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "tools/support/V4TinyFolderOptions.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Phase = DeepSeekV4PhaseAccounting::Phase;

void printUsage(std::ostream& out) {
    out << "usage: v4-session-brackets [--work-dir DIR] [--preset unit|chat|bench] [--decode N] [--reuse DIR]\n";
}

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "v4-session-brackets: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

constexpr FileReadCap documentCap{"V4 artifact document", 8u << 20};

std::shared_ptr<DeepSeekV4ModelArtifact> admit(const fs::path& folder) {
    const fs::path root = folder / "artifact";
    DeepSeekV4ModelArtifact::Inputs inputs;
    inputs.fileAccess.opener = [open = ModelFileAccess::defaultAccess().opener, root](const std::string& path) {
        return open((root / path).string());
    };
    inputs.maximumHeadRowsPerRead = 256;
    inputs.phaseAccounting = DeepSeekV4PhaseAccounting::fromEnvironment();
    inputs.checkCancellation = [] {};
    inputs.readManifest = [root](const std::string& unit) {
        return readWholeFile((root / unit / "manifest.json").string(), documentCap);
    };
    inputs.planner = deepSeekV4LayerPlanner();
    return DeepSeekV4ModelArtifact::open(readWholeFile((folder / "config.json").string(), documentCap),
                                         readWholeFile((root / "index.json").string(), documentCap), inputs);
}

struct Way {
    std::uint64_t buildNanoseconds = 0, shutdownNanoseconds = 0;
    std::int64_t builds = 0, shutdowns = 0, layerSteps = 0;
    double perLayerStep() const {
        return layerSteps > 0 ? static_cast<double>(buildNanoseconds + shutdownNanoseconds) / layerSteps : 0.0;
    }
};

Way run(const fs::path& folder, bool residency, std::int64_t decodeSteps) {
    DeepSeekV4GenerationInputs inputs;
    inputs.artifact = admit(folder);
    inputs.control = std::make_shared<DeepSeekV4ExecutionControl>(std::make_shared<DeepSeekV4BoundaryReclaimPolicy>());
    Way way;
    inputs.progress = [&way](std::int64_t, std::int64_t) { ++way.layerSteps; };
    std::shared_ptr<DeepSeekV4RunExperts> backends;
    if (residency) {
        backends = DeepSeekV4RunExperts::create(*inputs.artifact, DeepSeekV4RunExperts::Configuration{1, 0});
        inputs.control->setResidency(backends);
    }
    auto started = DeepSeekV4GenerationSession::start({7, 8, 9, 10, 11, 12}, 6 + decodeSteps, inputs);
    std::int64_t token = started.greedyTokenID;
    for (std::int64_t i = 0; i < decodeSteps; ++i) token = started.session->decode(token, inputs).greedyTokenID;
    started.session->release();
    // The residency's backends are shut down (and booked) when the run ends.
    if (backends) backends->shutdown();
    const auto& accounting = *inputs.artifact->phaseAccounting();
    const auto build = accounting.bracket(Phase::expertBackendBuild);
    const auto shutdown = accounting.bracket(Phase::expertBackendShutdown);
    way.buildNanoseconds = build.nanoseconds.effectiveValue();
    way.builds = build.count;
    way.shutdownNanoseconds = shutdown.nanoseconds.effectiveValue();
    way.shutdowns = shutdown.count;
    return way;
}

nlohmann::ordered_json report(const Way& way) {
    return {{"expertBackendBuildNanoseconds", way.buildNanoseconds},
            {"expertBackendBuilds", way.builds},
            {"expertBackendShutdownNanoseconds", way.shutdownNanoseconds},
            {"expertBackendShutdowns", way.shutdowns},
            {"layerSteps", way.layerSteps},
            {"buildAndShutdownNanosecondsPerLayerStep", way.perLayerStep()}};
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    tools::V4TinyFolderOptions options(v4generator::V4TinyPreset::unit);
    std::int64_t decodeSteps = 8;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[i + 1];
        if (options.take(arg, value, usage)) continue;
        if (arg == "--decode") {
            decodeSteps = tools::parsePositive(value, "--decode", usage);
        } else {
            usage("unknown option " + arg);
        }
    }
    const std::optional<fs::path>& reuse = options.reuse;
    const fs::path folder = options.folder("v4-session-brackets", ::getpid());
    const auto removeGenerated = [&] {
        if (!reuse) fs::remove_all(folder);
    };
    try {
        if (!reuse) {
            v4generator::generateV4TinyCheckpoint(folder.string(), v4generator::v4TinyPresetOptions(options.preset, 1));
            v4generator::writeV4Artifact(folder.string(), (folder / "artifact").string(), 1);
        }
        const Way perLayer = run(folder, false, decodeSteps);
        const Way residency = run(folder, true, decodeSteps);
        nlohmann::ordered_json out;
        out["cpu"] = tools::cpuName();
        out["preset"] = reuse ? "reused " + folder.string() : std::string(v4generator::text(options.preset));
        out["decodeSteps"] = decodeSteps;
        out["perLayerBackends"] = report(perLayer);
        out["residency"] = report(residency);
        out["perLayerOverResidency"] =
            residency.perLayerStep() > 0 ? perLayer.perLayerStep() / residency.perLayerStep() : 0.0;
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        removeGenerated();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "v4-session-brackets: " << error.what() << "\n";
        removeGenerated();
        return 1;
    }
}
