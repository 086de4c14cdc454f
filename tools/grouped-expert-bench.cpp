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
#include <cstdint>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tensor/parallel/ThreadPool.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/GroupedProductRate.hpp"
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
            const tools::GroupedProductRate m = tools::measureGroupedProducts(experts, format, perCall, runs, anchor);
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
