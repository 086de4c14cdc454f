// grouped-expert-bench: the routed projections of one token as the one-token step runs them, at the
// K3 bench's shapes by default (20 experts per token, MXFP4 tiles of 512 x 1024 and 1024 x 512), or
// at the shapes given (--shape ROWSxIN, repeatable: V4's bench is 64 experts of 1024 x 1024), each
// tile in a buffer of its own as a read leaves it: every expert's tile in one grouped kernel call,
// in two calls of half the tiles each (the backends' groups for a token), and one call per expert
// (a group for each tile as it lands one by one), beside the machine's memory read rate measured
// right before each (the kernels' floor). Prints JSON: microseconds per projection of one expert,
// GB/s of codes and scales read, and the ratio to the memory rate.
//
//   grouped-expert-bench [--runs N] [--experts N] [--shape ROWSxIN]...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/step/GroupedExpertProducts.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/ThreadPool.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

using namespace corvane;

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "grouped-expert-bench: " << problem
              << "\nusage: grouped-expert-bench [--runs N] [--experts N] [--shape ROWSxIN]...\n";
    std::exit(2);
}

// Every expert's tile in a page-aligned buffer of its own, as a read lands it: codes, then scales.
class Tiles final : public RoutedExpertTiles {
public:
    // Groups of `perCall` tiles (the last may have fewer).
    Tiles(std::int64_t experts, ExpertTileFormat format, std::size_t perCall) : format_(format), perCall_(perCall) {
        std::mt19937_64 random(7);
        codeBytes_ = static_cast<std::size_t>(format.rowsPerTile * format.inFeatures / 2);
        const auto scaleBytes = static_cast<std::size_t>(format.rowsPerTile * format.inFeatures / 32);
        for (std::int64_t e = 0; e < experts; ++e) {
            std::vector<std::uint8_t> tile(codeBytes_ + scaleBytes);
            for (std::size_t i = 0; i < codeBytes_; ++i) tile[i] = static_cast<std::uint8_t>(random());
            for (std::size_t i = codeBytes_; i < tile.size(); ++i)
                tile[i] = static_cast<std::uint8_t>(120 + random() % 8);
            tiles_.push_back(std::move(tile));
        }
    }
    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection) const override { return format_; }
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {}
    void forEachLandedGroup(std::int64_t, ExpertProjection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        std::vector<LandedTile> group;
        for (std::size_t e = 0; e < experts.size(); ++e) {
            const std::uint8_t* tile = tiles_[e].data();
            group.push_back({e, 0, reinterpret_cast<const std::uint32_t*>(tile), tile + codeBytes_});
            if (group.size() >= perCall_) {
                compute(group);
                group.clear();
            }
        }
        if (!group.empty()) compute(group);
    }
    std::size_t bytesPerTile() const { return tiles_.front().size(); }

private:
    ExpertTileFormat format_;
    std::size_t perCall_;
    std::size_t codeBytes_ = 0;
    std::vector<std::vector<std::uint8_t>> tiles_;
};

struct Measured {
    double microsecondsPerProjection = 0;
    double bytesPerSecond = 0;
    double memoryBytesPerSecond = 0;
};

// One token's products of a projection: `experts` tiles against one input row each.
Measured measure(std::int64_t experts, const ExpertTileFormat& format, std::size_t perCall, int runs,
                 tools::PairedAnchor& anchor) {
    Tiles tiles(experts, format, perCall);
    std::vector<float> x(static_cast<std::size_t>(experts * format.inFeatures), 0.25f);
    std::vector<float> out(static_cast<std::size_t>(experts * format.rowsPerTile));
    std::vector<std::int64_t> ids(static_cast<std::size_t>(experts));
    std::vector<GroupedExpertProducts::Use> uses;
    for (std::int64_t e = 0; e < experts; ++e) {
        ids[static_cast<std::size_t>(e)] = e;
        uses.push_back({static_cast<std::size_t>(e), static_cast<std::int32_t>(e),
                        out.data() + static_cast<std::size_t>(e * format.rowsPerTile)});
    }
    GroupedExpertProducts products;
    const auto once = [&] {
        products.run(tiles, 0, ExpertProjection::w1, ids, format, x.data(), static_cast<std::int32_t>(experts), uses);
    };
    once();
    std::vector<double> seconds, memory;
    for (int r = 0; r < runs; ++r) {
        memory.push_back(anchor.pass() * 1e9);
        const tensor::detail::ParallelBurst burst;
        const auto start = std::chrono::steady_clock::now();
        once();
        seconds.push_back(tools::secondsOf(std::chrono::steady_clock::now() - start));
    }
    const double t = tools::median(seconds);
    const double bytes = static_cast<double>(tiles.bytesPerTile()) * static_cast<double>(experts);
    return {t / static_cast<double>(experts) * 1e6, bytes / t, tools::median(memory)};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    std::int64_t experts = 20;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> given;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) usage(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--runs") {
            runs = static_cast<int>(tools::parsePositive(value, "--runs", usage));
        } else if (option == "--experts") {
            experts = tools::parsePositive(value, "--experts", usage);
        } else if (option == "--shape") {
            const auto x = value.find('x');
            if (x == std::string::npos) usage("--shape takes ROWSxIN, got '" + value + "'");
            const std::int64_t rows = tools::parsePositive(value.substr(0, x), "--shape rows", usage);
            const std::int64_t in = tools::parsePositive(value.substr(x + 1), "--shape inputs", usage);
            if (in % 32 != 0) usage("--shape inputs must be a multiple of 32");
            given.emplace_back(value, rows, in);
        } else {
            usage("unknown option '" + option + "'");
        }
    }
    tools::PairedAnchor anchor(std::size_t{1} << 30);
    nlohmann::ordered_json report;
    report["benchmark"] = "grouped-expert-bench";
    report["cpu"] = tools::cpuName();
    report["threads"] = tensor::parallel_thread_count();
    report["experts"] = experts;
    report["anchor"] = "multi-threaded memory read of 1 GiB, right before each timed call";
    nlohmann::ordered_json shapes = nlohmann::ordered_json::array();
    if (given.empty()) {
        given = {{"w1/w3 512x1024", 512, 1024}, {"w2 1024x512", 1024, 512}};
    }
    for (const auto& [name, rows, in] : given) {
        ExpertTileFormat format;
        format.rowsPerTile = rows;
        format.inFeatures = in;
        nlohmann::ordered_json shape;
        shape["shape"] = name;
        const auto all = static_cast<std::size_t>(experts);
        for (const auto& [key, perCall] : {std::pair{"oneGroupedCall", all}, std::pair{"twoHalves", (all + 1) / 2},
                                           std::pair{"oneCallPerExpert", std::size_t{1}}}) {
            const Measured m = measure(experts, format, perCall, runs, anchor);
            shape[key] = {
                {"microsecondsPerProjection", m.microsecondsPerProjection},
                {"bytesPerSecond", m.bytesPerSecond},
                {"memoryBytesPerSecond", m.memoryBytesPerSecond},
                {"ratioToMemory", m.memoryBytesPerSecond > 0 ? m.bytesPerSecond / m.memoryBytesPerSecond : 0.0}};
        }
        shapes.push_back(shape);
    }
    report["shapes"] = shapes;
    std::cout << report.dump(2) << "\n";
    return 0;
}
