// qwen-expert-bench [--folder DIR] [--seconds S] [--queue-depth N] [--experts-per-dispatch N]
// Writes a bench-size plain Qwen MoE checkpoint and its expert containers into DIR (a fresh temporary
// folder by default; its free space is checked first), then measures, uncached, the streamed expert
// backend's gather rate (routed tiles read, wrapped and multiplied per second) beside the anchor: the
// storage benchmark's uncached random read rate at the tile stride and the same queue depth over one
// container file, in the same run. Prints JSON with both rates and their ratio.
#include <sys/statvfs.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"
#include "qwen4/experts/QwenStreamedExpertBackend.hpp"
#include "qwen4/experts/testing/QwenTinyExpertContainers.hpp"
#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/ops/Creation.hpp"

using namespace corvane;

namespace {

std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

std::int64_t number(const std::map<std::string, std::string>& values, const std::string& key, std::int64_t fallback) {
    const auto found = values.find(key);
    if (found == values.end()) return fallback;
    std::int64_t out = 0;
    const auto parsed = std::from_chars(found->second.data(), found->second.data() + found->second.size(), out);
    if (parsed.ec != std::errc() || out < 1) throw std::invalid_argument(key + " must be a positive number");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::map<std::string, std::string> values;
        for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
        const double seconds = static_cast<double>(number(values, "--seconds", 5));
        const std::int64_t queueDepth = number(values, "--queue-depth", 4);
        const std::int64_t perDispatch = number(values, "--experts-per-dispatch", 8);
        std::optional<TemporaryFolder> scratch;
        std::string folder;
        if (values.contains("--folder")) {
            folder = values["--folder"];
            std::filesystem::create_directories(folder);
        } else {
            scratch.emplace("qwen-expert-bench-");
            folder = scratch->path();
        }
        qwen4testing::TinyCheckpointSizes sizes;
        sizes.layers = 2;
        sizes.experts = 64;
        sizes.expertsPerToken = 8;
        // Checkpoint stacks and containers: 2 copies of layers x 3 x experts tiles of about 160 KiB.
        const std::uint64_t needed = 2ull * 2 * 3 * 64 * 170 * 1024 + (64ull << 20);
        struct statvfs volume {};
        if (::statvfs(folder.c_str(), &volume) != 0 ||
            static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize < needed) {
            std::fprintf(stderr, "qwen-expert-bench: %s has less than %llu bytes free\n", folder.c_str(),
                         static_cast<unsigned long long>(needed));
            return 1;
        }
        qwen4testing::writeTinyQwenCheckpoint(folder, 21, sizes);
        qwen4testing::writeExpertContainers(folder, folder + "/experts", 22);
        const QwenExpertContainers containers = QwenExpertContainers::load(folder + "/experts");
        const QwenExpertContainers::Entry& sample = containers.entry(0, QwenExpertProjection::gateProj);

        // The anchor: uncached random reads of one tile stride over one container file.
        BenchmarkConfiguration anchor{
            sample.path,   sample.layout.tileStride,   queueDepth, seconds, 0.5,   AccessPattern::random,
            IOMode::pread, DispatchIOChannelMode::one, true,       7,       false, 1};
        const BenchmarkResult anchorResult = StorageBenchmark::run(anchor);

        // The streamed backend: random routings of 8 of 64 experts per token, 4 tokens a gather.
        QwenStreamedExpertBackend::Configuration configuration;
        configuration.cacheBudgetExperts = 0;
        configuration.queueDepth = queueDepth;
        configuration.readAhead = 8;
        configuration.noCache = true;
        configuration.cachePolicy = CachePolicy::none();
        configuration.prefetchScope = QwenStreamedExpertBackend::PrefetchScope::layer;
        configuration.expertsPerDispatch = perDispatch;
        QwenMoEConfig config;
        QwenStreamedExpertBackend backend(containers, config, configuration);
        std::uint64_t state = 99;
        const auto next = [&] {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return z ^ (z >> 31);
        };
        const tensor::array x = tensor::zeros({4, static_cast<std::int32_t>(sizes.hidden)}, tensor::float32);
        const tensor::array activation =
            tensor::zeros({32, static_cast<std::int32_t>(sizes.moeIntermediate)}, tensor::float32);
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        std::int64_t gathers = 0;
        for (std::int64_t layer = 0; MonotonicClock::secondsSince(start) < seconds; layer = (layer + 1) % 2) {
            QwenRouting ids(4);
            for (auto& row : ids) {
                while (row.size() < 8) {
                    const auto expert = static_cast<std::int64_t>(next() % 64);
                    if (std::find(row.begin(), row.end(), expert) == row.end()) row.push_back(expert);
                }
            }
            // As the MoE block calls it: gate and up over the tokens, down over one row per (token, slot).
            backend.prefetchLayer(layer, ids);
            for (const auto projection : {QwenExpertProjection::gateProj, QwenExpertProjection::upProj}) {
                (void)backend.gatherRoutedExperts(x, layer, projection, ids);
                ++gathers;
            }
            QwenRouting single;
            for (const auto& row : ids) {
                for (const std::int64_t expert : row) single.push_back({expert});
            }
            (void)backend.gatherRoutedExperts(activation, layer, QwenExpertProjection::downProj, single);
            ++gathers;
        }
        const double elapsed = MonotonicClock::secondsSince(start);
        const QwenGatherPhases::Totals phases = backend.phases().totals();
        const double streamedMBs = static_cast<double>(backend.bytesRequested()) / elapsed / 1e6;
        backend.shutdown();
        const double anchorMBs = anchorResult.io.throughputMbPerSecond;
        const nlohmann::json out{
            {"cpu", cpuName()},
            {"tile_stride_bytes", sample.layout.tileStride},
            {"queue_depth", queueDepth},
            {"experts_per_dispatch", perDispatch},
            {"anchor",
             {{"what", "storage benchmark, uncached random pread at the tile stride"},
              {"cache_route", anchorResult.workload.cacheRoute},
              {"mb_per_second", anchorMBs}}},
            {"streamed_gather",
             {{"what", "streamed expert backend gathers, uncached, layer prefetch"},
              {"gathers", gathers},
              {"tiles", backend.expertReads()},
              {"bytes", backend.bytesRequested()},
              {"seconds", elapsed},
              {"acquire_wait_seconds", backend.acquireWaitSeconds()},
              {"phase_seconds",
               {{"weights", phases.weightsSeconds},
                {"express", phases.expressSeconds},
                {"eval", phases.evalSeconds},
                {"release", phases.releaseSeconds}}},
              {"mb_per_second", streamedMBs}}},
            {"ratio", anchorMBs > 0 ? streamedMBs / anchorMBs : 0.0},
            {"expert_store_stack_rate", "not measured: the Qwen4 expert store is not built in this tree"}};
        std::printf("%s\n", out.dump(2).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qwen-expert-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
