// k3-run-telemetry-cost: what the K3 runner's per-layer telemetry and its layer-boundary memory
// reclaim cost beside the layers they measure. It writes a translated K3 artifact with routed layers
// (zero experts) under a work folder, runs the K3 decode runner over it several times, and reports
// per run the median layer time, the reclaim term's share of pass time (from the run record's pass
// summaries), and the median cost of one telemetry sample of this process: from the run's sampler,
// whose files stay open (HarnessTelemetrySampler.sample, what every layer takes), and one-shot
// (HarnessTelemetry.sample, which opens them each time). The anchor is the layer time itself: the sample's budget is 1% of it,
// and reclaim is flagged above 5% of pass time.
//
//   k3-run-telemetry-cost [--work-dir DIR] [--layers N] [--hidden H] [--runs N] [--tokens N]
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "kimi-k3/source/testing/TranslatedArtifactWriter.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runners/telemetry/HarnessTelemetrySampler.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/K3BenchConfig.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

using namespace corvane;
using tools::cpuName;
using tools::median;

// The defaults pass the range check main applies after parsing: 1024 is 8 x 128, and every count
// is positive.
struct Options {
    std::string workDirectory = "/var/tmp";
    std::int64_t layers = 8;
    std::int64_t hidden = 1024;
    std::int64_t runs = 3;
    std::int64_t tokens = 4;
};

constexpr const char* usageText =
    "usage: k3-run-telemetry-cost [--work-dir DIR] [--layers N] [--hidden H] [--runs N] [--tokens N]\n";

// Exits with status 2, where a failed run returns 1. It is also handed to parsePositive as the
// handler for bad values. std::exit skips the destructors of main's locals, so every call comes
// before the temporary folder is created.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "k3-run-telemetry-cost: " << problem << "\n" << usageText;
    std::exit(2);
}

// The benchmark configuration with layers 1 onwards routed over experts of 1,024 x 1,024 projections
// (the translated test artifact's expert tiles take 1,024 inputs).
TinyK3Config costConfig(const Options& options) {
    TinyK3Config c = tools::k3BenchConfig(options.layers, options.hidden, 4 * options.hidden);
    // Layer 0 stays dense and routing starts at layer 1, which is why main insists on at least two
    // layers: with one, no routed layer would be measured.
    c.firstKDenseReplace = 1;
    // Both expert widths must stay equal to the 1024 rows per expert that main gives the artifact
    // writer; change them together.
    c.routedExpertHiddenSize = 1024;
    c.moeIntermediateSize = 1024;
    return c;
}

}  // namespace

// Times the two ways of sampling first, outside any run, then takes layer and reclaim times from
// the runs' own records, and only at the end divides one by the other.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Checked before the flag is recognised, so a trailing unknown flag is reported as lacking
        // a value. A repeated flag overwrites the earlier one.
        if (i + 1 >= argc) usage(flag + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--work-dir") {
            options.workDirectory = value;
        } else if (flag == "--layers") {
            options.layers = tools::parsePositive(value, flag, usage);
        } else if (flag == "--hidden") {
            options.hidden = tools::parsePositive(value, flag, usage);
        } else if (flag == "--runs") {
            options.runs = tools::parsePositive(value, flag, usage);
        } else if (flag == "--tokens") {
            options.tokens = tools::parsePositive(value, flag, usage);
        } else {
            usage("unknown option " + flag);
        }
    }
    // Runs on defaults and given values alike. A hidden size of 1000 is refused, for example,
    // because it leaves 104 over after 7 x 128.
    if (options.layers < 2 || options.hidden < 128 || options.hidden % 128 != 0 || options.runs < 1 ||
        options.tokens < 1) {
        usage("needs at least 2 layers, a hidden size that is a multiple of 128, and positive counts");
    }
    try {
        const TinyK3Config config = costConfig(options);
        // Declared ahead of the artifact and the runner, so it is destroyed after both of them.
        TemporaryFolder folder("k3-run-telemetry-cost-", options.workDirectory);
        testing::TranslatedArtifactOptions written;
        written.keepValues = false;
        written.experts = config.numExperts;
        // Starts at the first routed layer of the same config the runner will resolve, so artifact
        // and config agree on which layers hold experts. With 8 hidden layers, that is layers 1 to
        // 7.
        for (std::int64_t layer = config.firstKDenseReplace; layer < config.numHiddenLayers; ++layer) {
            written.routedLayers.insert(layer);
            written.expertRowsByLayer[layer] = 1024;
        }
        const testing::TranslatedArtifact artifact(folder.file("artifact"), config, written);

        // The sample alone, many times.
        std::vector<double> sampleSeconds;
        // Each call is timed on its own rather than the loop as a whole, so a few slow calls among
        // the 200 barely move the median.
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
            (void)HarnessTelemetry::sample(1);
            sampleSeconds.push_back(MonotonicClock::secondsSince(t0));
        }
        const double sampleMedian = median(sampleSeconds);
        // Built once, before the timed loop, so the cost of constructing it is in none of the
        // samples.
        HarnessTelemetrySampler sampler;
        std::vector<double> keptSeconds;
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
            (void)sampler.sample(1);
            keptSeconds.push_back(MonotonicClock::secondsSince(t0));
        }
        const double keptMedian = median(keptSeconds);

        K3DecodeRunnerOptions runnerOptions;
        // Ignores the reference it is asked for and always answers with the artifact written
        // above. It captures artifact and config by reference, so both must outlive the runner.
        runnerOptions.resolver = [&](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
            K3RunArtifact resolved;
            resolved.translatedDirectory = artifact.layersDirectory();
            resolved.globalsDirectory = artifact.globalsDirectory();
            resolved.config = config;
            resolved.configOrigin = "k3-run-telemetry-cost";
            return resolved;
        };
        // The token count stated here is the same one each request asks for below; keep the two in
        // step.
        K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, options.tokens), K3DecodeRunner::Container::raw,
                              runnerOptions);
        nlohmann::json runs = nlohmann::json::array();
        std::vector<double> layerMedians;
        std::vector<double> reclaimShares;
        for (std::int64_t run = 0; run < options.runs; ++run) {
            RunRequest request;
            request.model = ModelID{"kimi-k3"};
            request.artifact.root = folder.file("artifact");
            request.prompt = Prompt::tokenIDs({1, 2, 3, 4, 5, 6, 7, 8});
            // The cast matters: shifting a plain int by 40 bits would be undefined. The result is
            // 1 TiB.
            request.memoryBudgetBytes = std::uint64_t{1} << 40;
            request.maximumNewTokens = options.tokens;
            request.workingDirectory = folder.file("work");
            RunSession session = runner.start(request);
            std::optional<RunSummary> summary;
            // Reads the session until it has no more events, so one run is over before the next
            // starts on the same runner and work folder.
            while (auto event = session.events.next()) {
                if (const auto* f = event->as<RunEvent::Finished>()) summary = f->summary;
            }
            // One run without a record ends the whole tool with status 1, and no partial report is
            // printed.
            if (!summary || !summary->resultJSON) throw std::runtime_error("the run ended without a record");
            const auto record =
                parseBoundedJSON<nlohmann::json>(std::string(summary->resultJSON->begin(), summary->resultJSON->end()));
            std::vector<double> layers;
            double reclaim = 0;
            double passes = 0;
            for (const auto& phase : record["phaseSummaries"]) {
                passes += phase["passSeconds"].get<double>();
                for (const auto& term : phase["terms"]) {
                    if (term["name"] == "reclaim") reclaim += term["seconds"].get<double>();
                    if (term["name"] == "layerTotal") {
                        // Dividing by the count gives the mean layer time of one phase: 0.8 s over
                        // 32 layers is 0.025 s. The run's median is therefore taken over phase
                        // means, not over single layers.
                        layers.push_back(term["seconds"].get<double>() / term["count"].get<double>());
                    }
                }
            }
            const double layerMedian = median(layers);
            // Both sums span all phases of the run. Reclaim of 0.02 s and 0.03 s in passes of 0.4
            // s and 0.6 s gives 0.05. A run with no pass time reports 0 instead of dividing by
            // zero.
            const double share = passes > 0 ? reclaim / passes : 0;
            layerMedians.push_back(layerMedian);
            reclaimShares.push_back(share);
            runs.push_back({{"medianLayerSeconds", layerMedian},
                            {"reclaimSeconds", reclaim},
                            {"passSeconds", passes},
                            {"reclaimShareOfPassTime", share}});
        }
        // A median of the runs' medians, so each run weighs the same however many phases it
        // recorded.
        const double layerMedian = median(layerMedians);
        // The telemetry share uses the kept-open sampler's median: 20 microseconds against a 10 ms
        // layer is 0.002. The budget and flag shares are printed for comparison only; exceeding
        // them does not change the exit status.
        nlohmann::json report = {
            {"tool", "k3-run-telemetry-cost"},
            {"cpu", cpuName()},
            {"layers", options.layers},
            {"hiddenSize", options.hidden},
            {"tokensPerRun", options.tokens},
            {"runs", runs},
            {"medianTelemetrySampleSeconds", keptMedian},
            {"medianOneShotSampleSeconds", sampleMedian},
            {"medianLayerSeconds", layerMedian},
            {"telemetryShareOfLayerTime", layerMedian > 0 ? keptMedian / layerMedian : 0.0},
            {"telemetryBudgetShare", 0.01},
            {"medianReclaimShareOfPassTime", median(reclaimShares)},
            {"reclaimFlagShare", 0.05},
        };
        // The replace handler substitutes invalid UTF-8, for instance in the CPU name, where the
        // default would throw and lose the report.
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "k3-run-telemetry-cost: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
