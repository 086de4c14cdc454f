// Measures tensor/'s core against anchors and prints JSON: per-operation overhead
// of small element-wise chains (evaluated, and replayed as a step plan beside the evaluation),
// float32 matmul against OpenBLAS sgemm called
// directly, a 16M-element binary operation against a plain streaming read, and the pool's hand-off
// of a run of dependent parallel loops, walked against queued one job per loop.
// Every figure is the median of several runs.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tensor/core/Activity.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/PoolWalk.hpp"
#include "tensor/step/StepPlans.hpp"
#include "tensor/tensor.hpp"
#include "tools/support/HelpOption.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double medianOf(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(seconds(work));
    return median(times);
}

nlohmann::ordered_json chainOverhead() {
    using namespace tensor;
    constexpr int kOps = 1000;
    const array start = random::uniform({64});
    eval(start);
    auto run = [&] {
        array x = start;
        for (int i = 0; i < kOps; ++i) x = (i % 2 == 0) ? x + 0.5f : x * 0.999f;
        eval(x);
    };
    run();  // warm the allocator cache and the stream worker
    const double t = medianOf(31, run);
    nlohmann::ordered_json j;
    j["ops"] = kOps;
    j["elements"] = 64;
    j["median_seconds"] = t;
    j["microseconds_per_op"] = t / kOps * 1e6;
    j["target_microseconds_per_op"] = 2.0;
    return j;
}

// The same chain as a recorded step plan: each call replays the nodes into the plan's arena, beside
// the ordinary evaluation of the chain (the anchor), with the buffers each allocates.
nlohmann::ordered_json chainReplay() {
    using namespace tensor;
    constexpr int kOps = 1000;
    const auto chain = [](const std::vector<array>& in) {
        array x = in[0];
        for (int i = 0; i < kOps; ++i) x = (i % 2 == 0) ? x + 0.5f : x * 0.999f;
        return std::vector<array>{x};
    };
    const array start = random::uniform({64});
    eval(start);
    StepPlans plans;
    auto replay = [&] { (void)plans.run("chain", chain, {start}); };
    auto ordinary = [&] { eval(chain({start})); };
    replay();
    replay();
    ordinary();
    const double replayed = medianOf(31, replay);
    const double evaluated = medianOf(31, ordinary);
    const ActivityCounts before = activity_counts();
    replay();
    const ActivityCounts spent = activity_counts().since(before);
    nlohmann::ordered_json j;
    j["ops"] = kOps;
    j["elements"] = 64;
    j["replay_microseconds_per_op"] = replayed / kOps * 1e6;
    j["ordinary_microseconds_per_op"] = evaluated / kOps * 1e6;
    j["ratio_vs_ordinary"] = evaluated / replayed;
    j["buffer_allocations_per_replay"] = spent.bufferAllocations;
    j["arena_bytes"] = plans.arenaBytes();
    return j;
}

nlohmann::ordered_json matmulVersusSgemm(int M) {
    using namespace tensor;
    constexpr int K = 4096, N = 4096;
    const array a = random::uniform({M, K}, float32, random::key(1));
    const array b = random::uniform({K, N}, float32, random::key(2));
    eval(a, b);
    std::vector<float> out(static_cast<size_t>(M) * N);
    const int runs = M >= 512 ? 7 : 25;
    auto direct = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, a.data<float>(), K, b.data<float>(), N,
                    0.0f, out.data(), N);
    };
    auto ours = [&] {
        array c = matmul(a, b);
        eval(c);
    };
    direct();
    ours();
    const double anchor = medianOf(runs, direct);
    const double mine = medianOf(runs, ours);
    nlohmann::ordered_json j;
    j["M"] = M;
    j["K"] = K;
    j["N"] = N;
    j["sgemm_seconds"] = anchor;
    j["matmul_seconds"] = mine;
    j["ratio_vs_sgemm"] = anchor / mine;
    j["target_ratio"] = 0.9;
    return j;
}

// Reads `bytes` with `threads` threads, summing 64-bit words; returns bytes/s.
double streamingRead(const std::vector<uint64_t>& data, unsigned threads) {
    std::vector<uint64_t> sinks(threads);
    auto once = [&] {
        std::vector<std::thread> workers;
        const size_t per = data.size() / threads;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const uint64_t* p = data.data() + t * per;
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (size_t i = 0; i + 4 <= per; i += 4) {
                    s0 += p[i];
                    s1 += p[i + 1];
                    s2 += p[i + 2];
                    s3 += p[i + 3];
                }
                sinks[t] = s0 + s1 + s2 + s3;
            });
        }
        for (auto& w : workers) w.join();
    };
    once();
    const double t = medianOf(9, once);
    return static_cast<double>(data.size() * sizeof(uint64_t)) / t;
}

nlohmann::ordered_json binaryBandwidth() {
    using namespace tensor;
    constexpr int kElements = 16 << 20;
    const array a = random::uniform({kElements}, float32, random::key(3));
    const array b = random::uniform({kElements}, float32, random::key(4));
    eval(a, b);
    auto op = [&] {
        array c = a + b;
        eval(c);
    };
    op();
    const double t = medianOf(15, op);
    const double bytes = 3.0 * kElements * sizeof(float);  // two reads and one write
    const unsigned threads = static_cast<unsigned>(parallel_thread_count());
    // The anchor reads as many bytes as the operation moves (192 MiB), and also a
    // buffer far larger than any cache.
    std::vector<uint64_t> sameSize(static_cast<size_t>(bytes) / sizeof(uint64_t), 1);
    const double readSame = streamingRead(sameSize, threads);
    sameSize = {};
    std::vector<uint64_t> large(size_t{128} << 20, 1);  // 1 GiB
    const double readLarge = streamingRead(large, threads);
    const double readOne = streamingRead(large, 1);
    nlohmann::ordered_json j;
    j["elements"] = kElements;
    j["add_seconds"] = t;
    j["add_bytes_per_second"] = bytes / t;
    j["streaming_read_threads"] = threads;
    j["streaming_read_192mib_bytes_per_second"] = readSame;
    j["streaming_read_1gib_bytes_per_second"] = readLarge;
    j["single_thread_streaming_read_1gib_bytes_per_second"] = readOne;
    j["ratio_vs_streaming_read"] = (bytes / t) / readSame;
    j["ratio_vs_1gib_streaming_read"] = (bytes / t) / readLarge;
    j["target_ratio"] = 0.6;
    return j;
}

// A run of dependent parallel loops, as a replayed one-token step posts them (each loop a few
// microseconds to a fraction of a millisecond of work), inside an evaluation's burst: queued as one
// job per loop, and on one walk of the pool's threads with a barrier at each loop's end.
nlohmann::ordered_json poolWalkVersusQueue() {
    using namespace tensor;
    constexpr int kLoops = 200;
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const size_t elements : {size_t{1} << 12, size_t{1} << 15, size_t{1} << 18}) {
        std::vector<float> x(elements, 1.0f);
        const auto loops = [&] {
            for (int loop = 0; loop < kLoops; ++loop) {
                parallel_for(elements, 256, [&](size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i) x[i] = x[i] * 0.999f + 0.001f;
                });
            }
        };
        const detail::ParallelBurst burst;
        const auto queued = [&] { loops(); };
        const auto walked = [&] {
            const detail::PoolWalk walk;
            loops();
        };
        queued();
        walked();
        std::vector<double> queuedTimes;
        std::vector<double> walkedTimes;
        for (int run = 0; run < 15; ++run) {  // interleaved, so that both meet the same load
            queuedTimes.push_back(seconds(queued));
            walkedTimes.push_back(seconds(walked));
        }
        const auto single = [&] {
            for (int loop = 0; loop < kLoops; ++loop) {
                for (size_t i = 0; i < elements; ++i) x[i] = x[i] * 0.999f + 0.001f;
            }
        };
        nlohmann::ordered_json j;
        j["elements"] = elements;
        j["one_thread_microseconds_per_loop"] = medianOf(5, single) / kLoops * 1e6;
        j["queued_microseconds_per_loop"] = median(queuedTimes) / kLoops * 1e6;
        j["walked_microseconds_per_loop"] = median(walkedTimes) / kLoops * 1e6;
        j["queued_over_walked"] = median(queuedTimes) / median(walkedTimes);
        rows.push_back(j);
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: tensor-core-bench\n  Times the tensor library's core kernels against anchors and prints a "
                     "JSON report; takes no options.\n";
        return 0;
    }
    nlohmann::ordered_json report;
    report["benchmark"] = "tensor-core-bench";
    report["threads"] = tensor::parallel_thread_count();
    report["chain_overhead"] = chainOverhead();
    report["chain_replay"] = chainReplay();
    nlohmann::ordered_json gemm = nlohmann::ordered_json::array();
    for (int M : {1, 8, 512}) gemm.push_back(matmulVersusSgemm(M));
    report["f32_matmul"] = gemm;
    report["binary_16m_f32"] = binaryBandwidth();
    report["pool_walk"] = poolWalkVersusQueue();
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}
