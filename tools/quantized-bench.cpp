// Decode-path benchmark of the quantized product: effective weight bandwidth (packed codes
// plus scales and biases read per second) of M = 1 products, beside the machine's
// multi-threaded memory read bandwidth measured in the same run: a read pass right before
// every timed product, the ratio being the median of the paired ratios, and a median of
// passes at the start and at the end of the run. Prints JSON.
//
// With --prefill it measures products over many x rows instead (M = 16, 64, 256, 1024 at
// projection shapes, and a routed-expert gather): ours, decoding the codes included, beside
// OpenBLAS sgemm on the same shapes in float32, run two ways with as many threads as our pool
// (OpenBLAS's own threads, and single-threaded calls over column blocks on our pool), each
// timed product right after its anchors; the ratio is the median of the paired ratios
// (the faster anchor's time / our time). `processor_ratio_to_sgemm` is the same ratio of the
// process's processor time: pinned to one processor on a shared machine, it leaves out the time
// other programs held it (with several threads, the anchors' threads waiting for work count too).
// `ours_minor_faults` is the median of the process's minor page faults over each of our calls: a
// product whose working memory comes back mapped afresh faults its pages in at every call.
//
// --mode NAME, --bits B, --rows M and --shape NxK keep only the cases that match (one case can
// then be profiled); --no-gather leaves out the gather_qmm cases. --profile CALLS runs each kept
// M = 1 case CALLS times with no anchor between calls (for a profiler; with --hot every call reads
// the same copy of the weights, which a matrix smaller than the last-level cache then serves from
// it, so the figure is the kernel's own rate) and prints each case's median rate.
//
// quantized-bench [--runs N] [--quick] [--prefill] [--mode NAME] [--bits B] [--rows M] [--shape NxK]
//                 [--no-gather] [--profile CALLS [--hot]] [--checksum]
//
// --checksum prints a hash of the output bytes of products of every format instead (see
// checksumReport), to compare builds.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tensor/parallel/Handoff.hpp"
#include "tensor/quantized/QuantizedProduct.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"
#include "tools/support/SgemmAnchor.hpp"

namespace {

using tensor::KernelScalar;
using tensor::QuantizationMode;
using Clock = std::chrono::steady_clock;

using corvane::tools::median;
using corvane::tools::memoryReadBandwidth;
using corvane::tools::PairedAnchor;

struct Weights {
    std::vector<uint32_t> codes;
    std::vector<uint8_t> scales;
    std::vector<uint8_t> biases;
    tensor::QuantizedMatrices view;
    size_t bytesPerMatrix = 0;
};

Weights makeWeights(QuantizationMode mode, int bits, int group, int64_t count, int64_t rows, int64_t columns,
                    std::mt19937& rng) {
    Weights w;
    const int64_t words = count * rows * columns * bits / 32;
    const int64_t groups = count * rows * columns / group;
    w.codes.resize(static_cast<size_t>(words));
    for (auto& c : w.codes) c = static_cast<uint32_t>(rng());
    const bool affine = mode == QuantizationMode::affine;
    const size_t scaleSize = affine ? 2 : 1;  // bfloat16 or E8M0
    w.scales.resize(static_cast<size_t>(groups) * scaleSize);
    for (size_t i = 0; i < w.scales.size(); ++i) w.scales[i] = affine ? (i % 2 ? 0x3C : 0x00) : 120;
    if (affine) w.biases = w.scales;
    auto& v = w.view;
    v.mode = mode;
    v.bits = bits;
    v.groupSize = group;
    v.count = count;
    v.rows = rows;
    v.columns = columns;
    v.codes = w.codes.data();
    v.scales = w.scales.data();
    v.biases = affine ? w.biases.data() : nullptr;
    v.scaleType = affine ? KernelScalar::bfloat16 : KernelScalar::uint8;
    w.bytesPerMatrix =
        static_cast<size_t>((words * 4 + static_cast<int64_t>(w.scales.size() + w.biases.size())) / count);
    return w;
}

struct Format {
    const char* name;
    QuantizationMode mode;
    int bits;
    int group;
};

// The cases the command line keeps (every one by default).
struct CaseFilter {
    std::string mode;
    int bits = 0;
    int64_t rows = 0;
    int64_t n = 0, k = 0;
    bool gather = true;
    bool format(const Format& f) const { return (mode.empty() || mode == f.name) && (bits == 0 || bits == f.bits); }
    bool shape(int64_t shapeN, int64_t shapeK) const { return n == 0 || (n == shapeN && k == shapeK); }
    bool rowCount(int64_t m) const { return rows == 0 || rows == m; }
};

// What a gather case is: its op and format, and positions each selecting `selected` of `experts`
// matrices of (N, K).
nlohmann::json gatherCase(const char* op, const Format& f, int64_t experts, int64_t selected, int64_t positions,
                          int64_t n, int64_t k) {
    return {{"op", op},
            {"mode", f.name},
            {"bits", f.bits},
            {"group", f.group},
            {"experts", experts},
            {"selected", selected},
            {"positions", positions},
            {"N", n},
            {"K", k}};
}

// Processor seconds of the whole process so far (every thread's).
double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Minor page faults of the whole process so far.
double minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Random x values in [-1, 1).
std::vector<float> randomValues(size_t count, std::mt19937& rng) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (float& v : out) v = value(rng);
    return out;
}

// The products over many rows beside OpenBLAS sgemm (see the header comment).
// A product of the `m` rows of x with one matrix of `w` (the caller sets which, as rhs).
tensor::QuantizedProduct rowsTimesMatrix(const Weights& w, const float* x, int64_t m, const uint32_t* zero,
                                         float* out) {
    tensor::QuantizedProduct p;
    p.weights = w.view;
    p.x = x;
    p.xRows = m;
    p.lhs = zero;
    p.batch = 1;
    p.out = out;
    return p;
}

// A product of pairs: x row lhs[b] (of `xMatrices` single-row matrices) with matrix rhs[b] of `w`,
// for b in [0, batch).
tensor::QuantizedProduct pairsProduct(const Weights& w, const float* x, int64_t xMatrices, const uint32_t* lhs,
                                      const uint32_t* rhs, int64_t batch, float* out) {
    tensor::QuantizedProduct p;
    p.weights = w.view;
    p.x = x;
    p.xMatrices = xMatrices;
    p.xRows = 1;
    p.lhs = lhs;
    p.rhs = rhs;
    p.batch = batch;
    p.out = out;
    return p;
}

nlohmann::json prefillReport(int runs, bool quick, const CaseFilter& filter, std::mt19937& rng) {
    using corvane::tools::sgemmOpenBLASThreads;
    using corvane::tools::sgemmPoolBlocks;
    // Times the anchors and ours in turn (two untimed rounds first); medians and paired ratio.
    const auto pair = [&](double multiplyAdds, const std::function<void()>& ours,
                          const std::function<void()>& threadedAnchor, const std::function<void()>& pooledAnchor) {
        std::vector<double> oursTimes, threadedTimes, pooledTimes, ratios, processorRatios, oursFaults;
        // Wall seconds, and the processor seconds of the whole process: on a shared machine the
        // second leaves out the time other programs held this process's processors.
        struct Times {
            double wall;
            double processor;
        };
        const auto timed = [&](const std::function<void()>& f) {
            const double processorStart = processorSeconds();
            const auto start = Clock::now();
            f();
            return Times{corvane::tools::secondsOf(Clock::now() - start), processorSeconds() - processorStart};
        };
        for (int r = -2; r < runs; ++r) {
            const Times threaded = threadedAnchor ? timed(threadedAnchor) : Times{INFINITY, INFINITY};
            const Times pooled = timed(pooledAnchor);
            const double faultsBefore = minorFaults();
            const Times o = timed(ours);
            const double faults = minorFaults() - faultsBefore;
            if (r < 0) continue;
            oursTimes.push_back(o.wall);
            oursFaults.push_back(faults);
            threadedTimes.push_back(threaded.wall);
            pooledTimes.push_back(pooled.wall);
            ratios.push_back(std::min(threaded.wall, pooled.wall) / o.wall);
            processorRatios.push_back(std::min(threaded.processor, pooled.processor) / o.processor);
        }
        const double o = median(oursTimes), t = median(threadedTimes), p = median(pooledTimes);
        return nlohmann::json{{"ours_ms", o * 1e3},
                              {"ours_minor_faults", median(oursFaults)},
                              {"processor_ratio_to_sgemm", median(processorRatios)},
                              {"sgemm_openblas_threads_ms", threadedAnchor ? nlohmann::json(t * 1e3) : nullptr},
                              {"sgemm_pool_blocks_ms", p * 1e3},
                              {"ours_gmacs", multiplyAdds / o / 1e9},
                              {"sgemm_best_gmacs", multiplyAdds / std::min(t, p) / 1e9},
                              {"ratio_to_sgemm", median(ratios)}};
    };

    const Format formats[] = {{"affine", QuantizationMode::affine, 4, 64}, {"mxfp4", QuantizationMode::mxfp4, 4, 32},
                              {"mxfp8", QuantizationMode::mxfp8, 8, 32},   {"affine", QuantizationMode::affine, 8, 64},
                              {"affine", QuantizationMode::affine, 3, 64}, {"affine", QuantizationMode::affine, 2, 64},
                              {"affine", QuantizationMode::affine, 5, 64}, {"affine", QuantizationMode::affine, 6, 64}};
    // (N, K): an expert's gate/up projection, its down projection, a square attention projection.
    const std::vector<std::pair<int64_t, int64_t>> shapes =
        quick ? std::vector<std::pair<int64_t, int64_t>>{{2048, 7168}}
              : std::vector<std::pair<int64_t, int64_t>>{{2048, 7168}, {7168, 2048}, {4096, 4096}};
    const std::vector<int64_t> rowCounts = {16, 64, 256, 1024};
    nlohmann::json rows = nlohmann::json::array();
    std::vector<double> allRatios;
    std::map<int64_t, std::vector<double>> ratiosByRows;
    for (const auto& shape : shapes) {
        // Plain names, which the timed lambdas below can capture.
        const auto n = shape.first;
        const auto k = shape.second;
        if (!filter.shape(n, k)) continue;
        const std::vector<float> dense = randomValues(static_cast<size_t>(n * k), rng);
        const std::vector<float> x = randomValues(static_cast<size_t>(rowCounts.back() * k), rng);
        std::vector<float> out(static_cast<size_t>(rowCounts.back() * n));
        for (const Format& f : formats) {
            if (quick && (f.bits == 2 || f.bits == 3 || f.bits == 5 || f.bits == 6)) continue;
            if (!filter.format(f)) continue;
            Weights w = makeWeights(f.mode, f.bits, f.group, 1, n, k, rng);
            for (const int64_t m : rowCounts) {
                if (!filter.rowCount(m)) continue;
                const uint32_t zero = 0;
                tensor::QuantizedProduct p = rowsTimesMatrix(w, x.data(), m, &zero, out.data());
                p.rhs = &zero;
                nlohmann::json row = {{"op", "quantized_matmul"},
                                      {"mode", f.name},
                                      {"bits", f.bits},
                                      {"group", f.group},
                                      {"M", m},
                                      {"N", n},
                                      {"K", k}};
                row.update(pair(
                    static_cast<double>(m * n * k), [&] { tensor::runQuantizedProduct(p); },
                    [&] { sgemmOpenBLASThreads(m, n, k, x.data(), dense.data(), out.data()); },
                    [&] { sgemmPoolBlocks(m, n, k, x.data(), dense.data(), out.data()); }));
                allRatios.push_back(row["ratio_to_sgemm"].get<double>());
                ratiosByRows[m].push_back(allRatios.back());
                rows.push_back(row);
            }
        }
    }
    // gather_qmm over a prompt: T positions each selecting 8 of 64 experts of (N, K) = (2048, 7168);
    // the anchor runs one sgemm per expert over the rows that selected it, on the pool only (one
    // OpenBLAS-threaded call per expert spends most of its time starting and stopping threads).
    if (filter.gather && filter.format(formats[1]) && filter.shape(2048, 7168)) {
        const int64_t experts = 64, selected = 8, n = 2048, k = 7168;
        const int64_t positions = quick ? 256 : 1024;
        const Format f = formats[1];
        Weights w = makeWeights(f.mode, f.bits, f.group, experts, n, k, rng);
        std::vector<float> dense = randomValues(static_cast<size_t>(n * k), rng);  // one expert, reused
        const std::vector<float> x = randomValues(static_cast<size_t>(positions * k), rng);
        std::vector<uint32_t> lhs(static_cast<size_t>(positions * selected));
        std::vector<uint32_t> rhs(lhs.size());
        std::vector<uint32_t> pool(static_cast<size_t>(experts));
        std::iota(pool.begin(), pool.end(), 0u);
        std::vector<int64_t> perExpert(static_cast<size_t>(experts), 0);
        for (int64_t t = 0; t < positions; ++t) {
            std::shuffle(pool.begin(), pool.end(), rng);
            for (int64_t j = 0; j < selected; ++j) {
                lhs[static_cast<size_t>(t * selected + j)] = static_cast<uint32_t>(t);
                rhs[static_cast<size_t>(t * selected + j)] = pool[static_cast<size_t>(j)];
                ++perExpert[pool[static_cast<size_t>(j)]];
            }
        }
        std::vector<float> out(static_cast<size_t>(positions * selected * n));
        const tensor::QuantizedProduct p =
            pairsProduct(w, x.data(), positions, lhs.data(), rhs.data(), positions * selected, out.data());
        nlohmann::json row = gatherCase("gather_qmm", f, experts, selected, positions, n, k);
        row.update(pair(
            static_cast<double>(positions * selected * n * k), [&] { tensor::runQuantizedProduct(p); }, nullptr,
            [&] {
                for (const int64_t rowsOfExpert : perExpert) {
                    if (rowsOfExpert > 0) sgemmPoolBlocks(rowsOfExpert, n, k, x.data(), dense.data(), out.data());
                }
            }));
        allRatios.push_back(row["ratio_to_sgemm"].get<double>());
        rows.push_back(row);
    }
    // Routed experts of a prompt as their reads land, a few experts per kernel call: T positions
    // each selecting 20 of 448 small experts of (N, K) = (512, 1024), about 46 rows per expert,
    // in calls of `perCall` experts; the anchor is one pooled sgemm per expert over its rows.
    // Each call is small, so how a call is cut into tasks decides how many threads it keeps busy.
    if (filter.gather && filter.format(formats[1]) && filter.shape(512, 1024)) {
        const int64_t experts = 448, selected = 20, n = 512, k = 1024;
        const int64_t positions = quick ? 256 : 1024;
        const Format f = formats[1];
        Weights w = makeWeights(f.mode, f.bits, f.group, experts, n, k, rng);
        std::vector<float> dense = randomValues(static_cast<size_t>(n * k), rng);
        const std::vector<float> x = randomValues(static_cast<size_t>(positions * k), rng);
        // The uses of each expert, its x rows in position order.
        std::vector<std::vector<uint32_t>> rowsOf(static_cast<size_t>(experts));
        std::vector<uint32_t> pool(static_cast<size_t>(experts));
        std::iota(pool.begin(), pool.end(), 0u);
        for (int64_t t = 0; t < positions; ++t) {
            std::shuffle(pool.begin(), pool.end(), rng);
            for (int64_t j = 0; j < selected; ++j)
                rowsOf[pool[static_cast<size_t>(j)]].push_back(static_cast<uint32_t>(t));
        }
        std::vector<float> out(static_cast<size_t>(positions * selected * n));
        for (const int64_t perCall : {int64_t{1}, int64_t{8}}) {
            // Per call: the pairs of its experts, outputs one after another.
            std::vector<std::vector<uint32_t>> lhs, rhs;
            for (int64_t first = 0; first < experts; first += perCall) {
                lhs.emplace_back();
                rhs.emplace_back();
                for (int64_t e = first; e < std::min(experts, first + perCall); ++e) {
                    for (const uint32_t row : rowsOf[static_cast<size_t>(e)]) {
                        lhs.back().push_back(row);
                        rhs.back().push_back(static_cast<uint32_t>(e));
                    }
                }
            }
            nlohmann::json row = gatherCase("gather_qmm_in_calls", f, experts, selected, positions, n, k);
            row["experts_per_call"] = perCall;
            row.update(pair(
                static_cast<double>(positions * selected * n * k),
                [&] {
                    for (size_t c = 0; c < lhs.size(); ++c) {
                        const auto batch = static_cast<int64_t>(lhs[c].size());
                        if (batch > 0) {
                            tensor::runQuantizedProduct(
                                pairsProduct(w, x.data(), positions, lhs[c].data(), rhs[c].data(), batch, out.data()));
                        }
                    }
                },
                nullptr,
                [&] {
                    for (const std::vector<uint32_t>& rowsOfExpert : rowsOf) {
                        const auto m = static_cast<int64_t>(rowsOfExpert.size());
                        if (m > 0) sgemmPoolBlocks(m, n, k, x.data(), dense.data(), out.data());
                    }
                }));
            allRatios.push_back(row["ratio_to_sgemm"].get<double>());
            rows.push_back(row);
        }
    }
    if (allRatios.empty()) return nlohmann::json{{"results", rows}};
    // The processor-time ratios, the same way.
    std::vector<double> allProcessorRatios;
    std::map<int64_t, std::vector<double>> processorRatiosByRows;
    for (const nlohmann::json& row : rows) {
        allProcessorRatios.push_back(row["processor_ratio_to_sgemm"].get<double>());
        if (row["op"] == "quantized_matmul")
            processorRatiosByRows[row["M"].get<int64_t>()].push_back(allProcessorRatios.back());
    }
    nlohmann::json byRows = nlohmann::json::object();
    for (const auto& [m, ratios] : ratiosByRows) {
        const std::vector<double>& processor = processorRatiosByRows[m];
        byRows[std::to_string(m)] = {
            {"median_ratio_to_sgemm", median(ratios)},
            {"lowest_ratio_to_sgemm", *std::min_element(ratios.begin(), ratios.end())},
            {"median_processor_ratio_to_sgemm", median(processor)},
            {"lowest_processor_ratio_to_sgemm", *std::min_element(processor.begin(), processor.end())},
            {"at_least_0_7", std::count_if(ratios.begin(), ratios.end(), [](double r) { return r >= 0.7; })},
            {"shapes", ratios.size()}};
    }
    return nlohmann::json{
        {"results", rows},
        {"quantized_matmul_by_M", byRows},
        {"lowest_ratio_to_sgemm", *std::min_element(allRatios.begin(), allRatios.end())},
        {"median_ratio_to_sgemm", median(allRatios)},
        {"lowest_processor_ratio_to_sgemm", *std::min_element(allProcessorRatios.begin(), allProcessorRatios.end())},
        {"median_processor_ratio_to_sgemm", median(allProcessorRatios)}};
}

// The bytes of products of every format, as one FNV-1a hash per case: random weights and x (of
// mixed magnitudes) at row counts that take each kernel path (a lone row, a few, whole tiles and
// a remainder, many), and a gathered product. Two builds whose kernels give the same bytes print the
// same hashes, which no timing shows.
nlohmann::json checksumReport(std::mt19937& rng) {
    const Format formats[] = {{"affine", QuantizationMode::affine, 2, 64}, {"affine", QuantizationMode::affine, 3, 64},
                              {"affine", QuantizationMode::affine, 4, 64}, {"affine", QuantizationMode::affine, 5, 64},
                              {"affine", QuantizationMode::affine, 6, 64}, {"affine", QuantizationMode::affine, 8, 64},
                              {"affine", QuantizationMode::affine, 3, 32}, {"affine", QuantizationMode::affine, 2, 128},
                              {"mxfp4", QuantizationMode::mxfp4, 4, 32},   {"mxfp8", QuantizationMode::mxfp8, 8, 32}};
    const int64_t n = 136, k = 2048;
    const auto hash = [](const std::vector<float>& values) {
        uint64_t h = 1469598103934665603ull;
        for (const float v : values) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            for (int b = 0; b < 4; ++b) h = (h ^ ((bits >> (8 * b)) & 0xFFu)) * 1099511628211ull;
        }
        return h;
    };
    nlohmann::json rows = nlohmann::json::array();
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-20, 20);
    for (const Format& f : formats) {
        Weights w = makeWeights(f.mode, f.bits, f.group, 3, n, k, rng);
        // Scales (and biases) of every group drawn at random: bfloat16 of either sign, or E8M0 exponents.
        std::uniform_int_distribution<int> e8m0(110, 135);
        std::uniform_int_distribution<int> bfloat(0x3A00, 0x3E00);
        for (size_t i = 0; i + 1 < w.scales.size(); i += 2) {
            if (f.mode != QuantizationMode::affine) break;
            for (std::vector<uint8_t>* values : {&w.scales, &w.biases}) {
                const auto bits = static_cast<uint16_t>(bfloat(rng) | (rng() % 2 ? 0x8000 : 0));
                (*values)[i] = static_cast<uint8_t>(bits & 0xFF);
                (*values)[i + 1] = static_cast<uint8_t>(bits >> 8);
            }
        }
        if (f.mode != QuantizationMode::affine) {
            for (uint8_t& s : w.scales) s = static_cast<uint8_t>(e8m0(rng));
        }
        std::vector<float> x(static_cast<size_t>(70 * k));
        for (float& v : x) v = std::ldexp(unit(rng), exponent(rng));
        for (const int64_t m : {int64_t{1}, int64_t{3}, int64_t{13}, int64_t{70}}) {
            std::vector<float> out(static_cast<size_t>(m * n));
            const uint32_t zero = 0, second = 1;
            tensor::QuantizedProduct p = rowsTimesMatrix(w, x.data(), m, &zero, out.data());
            p.rhs = &second;
            tensor::runQuantizedProduct(p);
            rows.push_back({{"mode", f.name}, {"bits", f.bits}, {"group", f.group}, {"M", m}, {"fnv1a", hash(out)}});
        }
        // One position selecting the three matrices in turn, twice.
        const std::vector<uint32_t> lhs(6, 0u);
        const std::vector<uint32_t> rhs = {2, 0, 1, 1, 0, 2};
        std::vector<float> out(6 * static_cast<size_t>(n));
        tensor::runQuantizedProduct(pairsProduct(w, x.data(), 1, lhs.data(), rhs.data(), 6, out.data()));
        rows.push_back({{"mode", f.name}, {"bits", f.bits}, {"group", f.group}, {"gather", 6}, {"fnv1a", hash(out)}});
    }
    return rows;
}

// CPUs the process may run on (its affinity mask), 0 when unknown.
int affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: quantized-bench [--runs N] [--quick] [--prefill] [--mode NAME] [--bits B] [--rows M]\n"
                     "                       [--shape NxK] [--no-gather]\n"
                     "                       [--profile CALLS [--hot]] [--checksum]\n"
                     "  --mode, --bits, --rows, --shape keep only the matching cases; --no-gather leaves out\n"
                     "  the gather_qmm cases; --profile runs the one-row cases CALLS times with no anchor\n"
                     "  (--hot: on one copy of the weights); --checksum prints hashes of product bytes\n";
        return 0;
    }
    int runs = 15;
    bool quick = false;
    bool prefill = false;
    int profileCalls = 0;
    bool hot = false;
    bool checksum = false;
    CaseFilter filter;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--runs") == 0 && valued) runs = std::max(3, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--prefill") == 0) prefill = true;
        if (std::strcmp(argv[i], "--mode") == 0 && valued) filter.mode = argv[++i];
        if (std::strcmp(argv[i], "--bits") == 0 && valued) filter.bits = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--rows") == 0 && valued) filter.rows = std::atoll(argv[++i]);
        if (std::strcmp(argv[i], "--shape") == 0 && valued) {
            const char* shape = argv[++i];
            filter.n = std::atoll(shape);
            const char* times = std::strchr(shape, 'x');
            filter.k = times != nullptr ? std::atoll(times + 1) : 0;
        }
        if (std::strcmp(argv[i], "--no-gather") == 0) filter.gather = false;
        if (std::strcmp(argv[i], "--profile") == 0 && valued) profileCalls = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--hot") == 0) hot = true;
        if (std::strcmp(argv[i], "--checksum") == 0) checksum = true;
    }
    std::mt19937 rng(1234);
    if (checksum) {
        nlohmann::json report;
        report["kernel_target"] = tensor::quantizedProductTarget();
        report["results"] = checksumReport(rng);
        std::cout << report.dump(2) << "\n";
        return 0;
    }
    if (prefill) {
        nlohmann::json report = prefillReport(runs, quick, filter, rng);
        report["kernel_target"] = tensor::quantizedProductTarget();
        // Both sides run this many threads, whatever the affinity mask allows them.
        report["threads"] = tensor::detail::parallelism();
        report["affinity_cpus"] = affinityCpus();
        report["runs"] = runs;
        report["cpu"] = corvane::tools::cpuName();
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    const size_t coldBytes = quick ? (size_t{256} << 20) : (size_t{1} << 30);
    nlohmann::json report;
    report["kernel_target"] = tensor::quantizedProductTarget();
    report["threads"] = tensor::detail::parallelism();
    report["runs"] = runs;
    const double bandwidth = memoryReadBandwidth(runs, coldBytes);
    report["memory_read_gbs"] = bandwidth;
    // Profiling: no anchor passes, so that a profile shows the product alone.
    std::optional<PairedAnchor> anchor;
    if (profileCalls == 0) anchor.emplace(coldBytes);

    // Times `product` (after two untimed calls) 2 x runs times, each right after an anchor
    // pass; `prepare(r)` sets up call r.
    const auto measure = [&](size_t bytes, const std::function<void(int)>& prepare,
                             const std::function<void()>& product) {
        std::vector<double> times;
        std::vector<double> anchors;
        std::vector<double> ratios;
        if (profileCalls > 0) {
            for (int r = 0; r < profileCalls; ++r) {
                prepare(hot ? -2 : r);
                const auto start = Clock::now();
                product();
                times.push_back(corvane::tools::secondsOf(Clock::now() - start));
            }
            const double t = median(times);
            return nlohmann::json{{"median_us", t * 1e6},
                                  {"effective_gbs", static_cast<double>(bytes) / t / 1e9},
                                  {"ratio_to_run_memory_read", static_cast<double>(bytes) / t / 1e9 / bandwidth}};
        }
        std::vector<double> processors;
        for (int r = -2; r < runs * 2; ++r) {
            prepare(r);
            const double anchorGbs = anchor->pass();
            const double processorStart = processorSeconds();
            const auto start = Clock::now();
            product();
            const double t = corvane::tools::secondsOf(Clock::now() - start);
            const double processor = processorSeconds() - processorStart;
            if (r < 0) continue;
            times.push_back(t);
            processors.push_back(processor / t);
            anchors.push_back(anchorGbs);
            ratios.push_back(static_cast<double>(bytes) / t / 1e9 / anchorGbs);
        }
        const double t = median(times);
        // The pool's measured hand-off time after the calls, which sizes a decode product's least task;
        // and the processors the process held while a product ran (its processor time over the wall
        // time, polling workers included): on a shared machine, well under the pool's threads when
        // other programs hold the rest, which then bounds the rate more than the kernel does.
        return nlohmann::json{{"median_us", t * 1e6},
                              {"processors_held", median(processors)},
                              {"pool_handoff_us", static_cast<double>(tensor::parallel_handoff_nanoseconds()) / 1e3},
                              {"effective_gbs", static_cast<double>(bytes) / t / 1e9},
                              {"paired_memory_read_gbs", median(anchors)},
                              {"ratio_to_memory_read", median(ratios)},
                              {"ratio_to_run_memory_read", static_cast<double>(bytes) / t / 1e9 / bandwidth}};
    };

    // The first three are the decode path's main formats, then every other affine width (3, 5
    // and 6 bits are the widths whose codes cross word boundaries).
    const Format formats[] = {{"affine", QuantizationMode::affine, 4, 64}, {"mxfp4", QuantizationMode::mxfp4, 4, 32},
                              {"mxfp8", QuantizationMode::mxfp8, 8, 32},   {"affine", QuantizationMode::affine, 2, 64},
                              {"affine", QuantizationMode::affine, 3, 64}, {"affine", QuantizationMode::affine, 5, 64},
                              {"affine", QuantizationMode::affine, 6, 64}, {"affine", QuantizationMode::affine, 8, 64}};
    // Profiling takes any shape --shape names (a small one shows the kernel on cached weights).
    std::vector<std::pair<int64_t, int64_t>> shapes = {{4096, 14336}, {14336, 4096}};
    if (profileCalls > 0 && filter.n > 0 && filter.k > 0) shapes = {{filter.n, filter.k}};
    nlohmann::json rows = nlohmann::json::array();
    const int64_t widest = std::max<int64_t>(14336, filter.k);
    std::vector<float> x(static_cast<size_t>(widest), 0.5f);
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(14336, filter.n) * 8));
    for (const Format& f : formats) {
        if (!filter.format(f)) continue;
        for (const auto& [n, k] : shapes) {
            if (!filter.shape(n, k)) continue;
            // Several copies, so that consecutive calls read different weights.
            const size_t oneMatrix = static_cast<size_t>(n * k * f.bits / 8);
            const int64_t copies = std::max<int64_t>(2, static_cast<int64_t>(coldBytes / 4 / oneMatrix));
            Weights w = makeWeights(f.mode, f.bits, f.group, copies, n, k, rng);
            std::vector<uint32_t> rhs(static_cast<size_t>(copies));
            std::iota(rhs.begin(), rhs.end(), 0u);
            const uint32_t zero = 0;
            tensor::QuantizedProduct p = rowsTimesMatrix(w, x.data(), 1, &zero, out.data());
            nlohmann::json row = {{"op", "quantized_matmul"},
                                  {"mode", f.name},
                                  {"bits", f.bits},
                                  {"group", f.group},
                                  {"N", n},
                                  {"K", k},
                                  {"M", 1},
                                  {"weight_bytes", w.bytesPerMatrix}};
            row.update(measure(
                w.bytesPerMatrix, [&](int r) { p.rhs = &rhs[static_cast<size_t>((r + 2) % copies)]; },
                [&] { tensor::runQuantizedProduct(p); }));
            rows.push_back(row);
        }
    }

    // gather_qmm: one token selecting 8 of 64 experts of shape (2048, 4096).
    for (const Format& f : {formats[0], formats[1]}) {
        if (!filter.gather || !filter.format(f)) continue;
        const int64_t experts = 64, selected = 8, n = 2048, k = 4096;
        Weights w = makeWeights(f.mode, f.bits, f.group, experts, n, k, rng);
        std::vector<uint32_t> pool(static_cast<size_t>(experts));
        std::iota(pool.begin(), pool.end(), 0u);
        std::vector<uint32_t> lhs(selected, 0u);
        std::vector<uint32_t> rhs(selected);
        const tensor::QuantizedProduct p = pairsProduct(w, x.data(), 1, lhs.data(), rhs.data(), selected, out.data());
        const size_t bytes = w.bytesPerMatrix * selected;
        nlohmann::json row = {
            {"op", "gather_qmm"},   {"mode", f.name}, {"bits", f.bits}, {"group", f.group}, {"experts", experts},
            {"selected", selected}, {"N", n},         {"K", k},         {"M", 1},           {"selected_bytes", bytes}};
        row.update(measure(
            bytes,
            [&](int) {
                std::shuffle(pool.begin(), pool.end(), rng);
                std::copy(pool.begin(), pool.begin() + selected, rhs.begin());
            },
            [&] { tensor::runQuantizedProduct(p); }));
        rows.push_back(row);
    }
    report["results"] = rows;
    report["memory_read_gbs_after"] = memoryReadBandwidth(runs, coldBytes);
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
