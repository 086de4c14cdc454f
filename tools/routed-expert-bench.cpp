// Routed-expert backend benchmark: generated MXFP4 containers of 64 experts per layer, 8 routed
// per token (seeded selections), one projection at a time. The resident backend's rate over the
// selected experts' bytes (packed codes and scales) is printed beside tensor::gather_qmm called
// directly on the backend's own expert stack with the same selection, each timed right after a
// multi-threaded memory read pass, and beside that memory read bandwidth. Prints JSON.
//
// routed-expert-bench --resident [--runs N] [--tokens T] [--quick] [--dir PATH]
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/resident/ResidentRoutedExpertBackend.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "platform/device/Sysctl.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tensor/tensor.hpp"
#include "tools/support/MemoryReadAnchor.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

struct Options {
    bool resident = false;
    int runs = 15;
    std::int64_t tokens = 1;
    bool quick = false;
    std::string dir;
};

struct Selection {
    ExpertSelection ids;
    std::vector<std::int32_t> stackIndices;  // tile x expertsPerTile + local, row-major
    std::size_t distinctExperts = 0;
};

// `routed` distinct experts per token.
Selection makeSelection(std::mt19937_64& random, const RoutedExpertContainers::Entry& entry, std::int64_t tokens,
                        std::int64_t experts, std::int64_t routed) {
    Selection selection;
    std::vector<std::int64_t> pool(static_cast<std::size_t>(experts));
    std::iota(pool.begin(), pool.end(), 0);
    std::set<std::int64_t> distinct;
    for (std::int64_t t = 0; t < tokens; ++t) {
        std::shuffle(pool.begin(), pool.end(), random);
        std::vector<std::int64_t> row(pool.begin(), pool.begin() + routed);
        for (const std::int64_t id : row) {
            const auto placement = *entry.placement(id);
            selection.stackIndices.push_back(
                static_cast<std::int32_t>(placement.tile * entry.expertsPerTile() + placement.localIndex));
            distinct.insert(id);
        }
        selection.ids.push_back(std::move(row));
    }
    selection.distinctExperts = distinct.size();
    return selection;
}

int usage() {
    std::cerr << "usage: routed-expert-bench --resident [--runs N] [--tokens T] [--quick] [--dir PATH]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--resident") {
            options.resident = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::max(3, std::atoi(argv[++i]));
        } else if (arg == "--tokens" && i + 1 < argc) {
            options.tokens = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else {
            return usage();
        }
    }
    if (!options.resident) return usage();

    constexpr std::int64_t experts = 64;
    constexpr std::int64_t routed = 8;
    testing::SyntheticExpertUnitOptions unit;
    unit.layers = {0};
    unit.projections = {ExpertProjection::w1};
    unit.experts = experts;
    unit.expertsPerTile = 4;
    unit.repeatedSlots = 0;
    unit.rowsPerExpert = options.quick ? 512 : 2048;
    unit.inFeatures = options.quick ? 2048 : 7168;
    unit.seed = 20261216;

    std::optional<TemporaryFolder> folder;
    if (options.dir.empty()) folder.emplace("corvane-routed-expert-bench-");
    const std::string directory = options.dir.empty() ? folder->path() : options.dir;
    (void)testing::writeSyntheticExpertUnit(directory, unit);
    const auto containers = std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(directory));
    const auto& entry = containers->container(0, ExpertProjection::w1);
    const std::int64_t expertBytes =
        unit.rowsPerExpert * unit.inFeatures / 2 + unit.rowsPerExpert * unit.inFeatures / 32;

    nlohmann::json report;
    report["cpu"] = Sysctl::string("machdep.cpu.brand_string").value_or("unknown");
    report["threads"] = tensor::detail::parallelism();
    report["runs"] = options.runs;
    report["tokens"] = options.tokens;
    report["experts_per_layer"] = experts;
    report["routed_per_token"] = routed;
    report["experts_per_tile"] = unit.expertsPerTile;
    report["rows_per_expert"] = unit.rowsPerExpert;
    report["in_features"] = unit.inFeatures;
    report["expert_bytes"] = expertBytes;
    report["container_bytes"] = containers->totalBytes();

    const std::size_t coldBytes = options.quick ? (std::size_t{256} << 20) : (std::size_t{1} << 30);
    report["memory_read_gbs"] = tools::memoryReadBandwidth(options.runs, coldBytes);
    tools::PairedAnchor anchor(coldBytes);

    std::vector<float> xValues(static_cast<std::size_t>(options.tokens * unit.inFeatures));
    std::mt19937_64 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float& value : xValues) value = uniform(random);
    const auto tokens = static_cast<std::int32_t>(options.tokens);
    const auto in = static_cast<std::int32_t>(unit.inFeatures);
    tensor::array x(xValues.data(), {tokens, in}, tensor::bfloat16);
    x.eval();

    nlohmann::json results = nlohmann::json::array();
    for (const std::int64_t perDispatch : {std::int64_t{1}, std::int64_t{4}, entry.layout().tileCount}) {
        ResidentRoutedExpertBackend backend(containers, perDispatch);
        const MXFP4Weights& stack = backend.residentStack(0, ExpertProjection::w1);
        std::vector<double> backendTimes, directTimes, backendRates, directRates, ratios, backendToRead, directToRead;
        std::mt19937_64 selections(99);
        for (int r = -2; r < options.runs * 2; ++r) {
            const Selection selection = makeSelection(selections, entry, options.tokens, experts, routed);
            const double bytes = static_cast<double>(selection.distinctExperts) * static_cast<double>(expertBytes);
            const auto timeBackend = [&] {
                const double read = anchor.pass();
                const auto start = Clock::now();
                const tensor::array y = backend.runProjection(x, 0, ExpertProjection::w1, selection.ids);
                const double t = tools::secondsOf(Clock::now() - start);
                return std::pair{t, read};
            };
            const auto timeDirect = [&] {
                const tensor::array indices(selection.stackIndices.data(), {tokens, static_cast<std::int32_t>(routed)},
                                            tensor::int32);
                const double read = anchor.pass();
                const auto start = Clock::now();
                tensor::array y =
                    tensor::gather_qmm(tensor::reshape(x, {tokens, 1, 1, in}), stack.packed(), stack.scales(),
                                       std::nullopt, std::nullopt, indices, true, 32, 4, "mxfp4", false);
                y.eval();
                const double t = tools::secondsOf(Clock::now() - start);
                return std::pair{t, read};
            };
            // Alternate which goes first, so neither always runs on a machine the other warmed.
            std::pair<double, double> ours, direct;
            if (r % 2 == 0) {
                ours = timeBackend();
                direct = timeDirect();
            } else {
                direct = timeDirect();
                ours = timeBackend();
            }
            if (r < 0) continue;
            backendTimes.push_back(ours.first);
            directTimes.push_back(direct.first);
            backendRates.push_back(bytes / ours.first / 1e9);
            directRates.push_back(bytes / direct.first / 1e9);
            ratios.push_back(direct.first / ours.first);
            backendToRead.push_back(bytes / ours.first / 1e9 / ours.second);
            directToRead.push_back(bytes / direct.first / 1e9 / direct.second);
        }
        nlohmann::json row;
        row["backend"] = "resident";
        row["tiles_per_dispatch"] = perDispatch;
        row["backend_median_us"] = tools::median(backendTimes) * 1e6;
        row["gather_qmm_median_us"] = tools::median(directTimes) * 1e6;
        // Over the distinct selected experts' bytes of each run.
        row["backend_gbs"] = tools::median(backendRates);
        row["gather_qmm_gbs"] = tools::median(directRates);
        row["ratio_to_gather_qmm"] = tools::median(ratios);
        row["backend_ratio_to_memory_read"] = tools::median(backendToRead);
        row["gather_qmm_ratio_to_memory_read"] = tools::median(directToRead);
        results.push_back(row);
    }
    report["results"] = results;
    report["memory_read_gbs_after"] = tools::memoryReadBandwidth(options.runs, coldBytes);
    std::cout << report.dump(2) << "\n";
    return 0;
}
