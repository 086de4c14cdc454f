// qwen4-operator-bench [--runs N] [--tokens T] [--context L]
// Times two Qwen4 layer operators at the reference geometry's widths with a short context, each
// beside an anchor computed in the same run, and prints JSON with medians and ratios:
// Every figure is the median of interleaved runs. Measured:
// - gated DeltaNet prefill of T positions (float32 activations, 4-bit weights), positions per
//   second, beside a plain C++ float32 loop of the same recurrence (convolution, L2 norms, decay and
//   delta rule, gated output norm) fed the projections; the projections' own time is reported too;
// - the sparse-attention batched pass's score and value matmuls at its shapes (context L after a
//   pass of T tokens), GFLOP/s, beside OpenBLAS sgemm at the same shapes and layouts.
#include <cblas.h>
#include <iostream>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/operators/Qwen4GatedDeltaNet.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/random/Random.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

using namespace corvane;
using tensor::array;

namespace {

constexpr const char* usageText = "usage: qwen4-operator-bench [--runs N] [--tokens T] [--context L]\n";

// Prints the reason and the usage line to stderr and exits with status 2, which keeps a bad
// command line apart from the status 1 that main returns when a measurement throws. Being noreturn
// with a single string parameter, it also serves as the failure callback handed to parsePositive.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "qwen4-operator-bench: " << why << "\n" << usageText;
    std::exit(2);
}

// Takes the first "model name" line of /proc/cpuinfo. The text begins two characters after the
// colon, past the space, and the length leaves out the final newline: in "model name\t: Foo\n" the
// colon is at 11 and the size is 17, so substr(13, 3) gives "Foo". The result stays "unknown" if
// the file can't be opened or has no such line.
std::string cpuModel() {
    std::FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (!f) return "unknown";
    char line[512];
    std::string name = "unknown";
    while (std::fgets(line, sizeof line, f)) {
        const std::string_view text(line);
        if (text.rfind("model name", 0) == 0) {
            const auto colon = text.find(':');
            name = std::string(text.substr(colon + 2, text.size() - colon - 3));
            break;
        }
    }
    std::fclose(f);
    return name;
}

// Wall time of one call on a monotonic clock, so an adjustment of the system time can't distort
// it. Work on library arrays has to call tensor::eval itself, so that the computation falls inside
// the measured span.
double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each work once to warm up, then `runs` rounds that run every work once in turn, so that all of
// them meet the same load on a shared machine; the seconds of each work's runs.
std::vector<std::vector<double>> interleaved(std::int64_t runs, const std::vector<std::function<void()>>& works) {
    // These calls are not timed. With 7 runs and 4 works there are 4 untimed calls and then 28
    // timed ones, 7 in each list. The lists keep the order of works, and callers pick them out by
    // index.
    for (const auto& work : works) work();
    std::vector<std::vector<double>> out(works.size());
    for (std::int64_t i = 0; i < runs; ++i) {
        for (size_t w = 0; w < works.size(); ++w) out[w].push_back(seconds(works[w]));
    }
    return out;
}

// The key comes from the seed alone, so repeated runs of the program measure the same data.
// Callers give each tensor its own seed to keep the tensors different from one another.
array uniform(tensor::Shape shape, std::uint64_t seed, float range) {
    return tensor::random::uniform(array(-range), array(range), shape, tensor::float32, tensor::random::key(seed));
}

// Weights are laid out [out, in]. The group size 64 and the 4 bits appear twice, once for quantize
// and once for AffineWeights, and must agree, since the second pair describes how the packed
// values are to be read.
AffineWeights affine(int out, int in, std::uint64_t seed) {
    const auto q = tensor::quantize(tensor::astype(uniform({out, in}, seed, 0.05f), tensor::bfloat16), 64, 4);
    return AffineWeights(q[0], q[1], q[2], 64, 4);
}

// Copies an array into row-major float32 for the plain loops and for sgemm. A transposed array may
// have strides that don't match its shape, so it is made contiguous first, and it must be
// evaluated before data() can be read. The returned vector owns its values.
std::vector<float> hostOf(const array& a) {
    const array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    tensor::eval({dense});
    return std::vector<float>(dense.data<float>(), dense.data<float>() + dense.size());
}

// The recurrence of one gated DeltaNet layer over T positions in plain float32 loops, from the
// projections qkv [T, C], z [T, V], b and a [T, Hv]; the output before the output projection.
struct PlainDeltaNet {
    // The struct is filled by position in deltaNet, so the order of the fields matters. The caller
    // also sizes the buffers, as run() doesn't resize them: state holds Hv * Dk * Dv floats,
    // window (T + K - 1) * C and out T * V.
    int T, Hk, Hv, Dk, Dv, K;
    std::vector<float> qkv, z, b, a, conv, aLog, dtBias, norm;
    std::vector<float> state, window, out;

    // Clears the state and refills the window first, so repeated timed runs do the same work and
    // give the same output. Both steps are part of the measured time.
    void run() {
        // A row of C channels holds the queries of the key heads, then their keys, then the values
        // of the value heads. Hence the offsets 0, keyDim and 2 * keyDim used below.
        const int keyDim = Hk * Dk, V = Hv * Dv, C = 2 * keyDim + V;
        std::fill(state.begin(), state.end(), 0.0f);
        // The K - 1 zero rows ahead of the projections make the convolution causal. With K = 4,
        // position 0 reads rows 0 to 3, of which the first three are zero and row 3 is position 0
        // itself.
        std::fill(window.begin(), window.begin() + (K - 1) * C, 0.0f);
        std::copy(qkv.begin(), qkv.end(), window.begin() + (K - 1) * C);
        std::vector<float> c(static_cast<size_t>(C)), q(static_cast<size_t>(Dk)), k(static_cast<size_t>(Dk));
        const auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
        for (int t = 0; t < T; ++t) {
            for (int ch = 0; ch < C; ++ch) {
                float acc = 0;
                // The convolution is depthwise: channel ch has its own K weights, stored side by
                // side, and doesn't mix with other channels. The SiLU activation, acc * sig(acc),
                // follows.
                for (int j = 0; j < K; ++j) acc += window[static_cast<size_t>((t + j) * C + ch)] * conv[ch * K + j];
                c[ch] = acc * sig(acc);
            }
            for (int h = 0; h < Hv; ++h) {
                // Consecutive value heads share a key head, so Hv must be a multiple of Hk. With
                // Hv = 8 and Hk = 4, heads 0 and 1 use key head 0, and heads 6 and 7 use key head
                // 3.
                const int kh = h / (Hv / Hk);
                float qn = 0, kn = 0;
                for (int d = 0; d < Dk; ++d) {
                    qn += c[kh * Dk + d] * c[kh * Dk + d];
                    kn += c[keyDim + kh * Dk + d] * c[keyDim + kh * Dk + d];
                }
                // The epsilon inside the root keeps an all-zero query or key finite. The query is
                // further divided by sqrt(Dk), while the key keeps about unit length, which the
                // delta rule below relies on.
                const float qs = 1.0f / std::sqrt(qn + 1e-6f) / std::sqrt(static_cast<float>(Dk)),
                            ks = 1.0f / std::sqrt(kn + 1e-6f);
                for (int d = 0; d < Dk; ++d) {
                    q[d] = c[kh * Dk + d] * qs;
                    k[d] = c[keyDim + kh * Dk + d] * ks;
                }
                const float y = a[t * Hv + h] + dtBias[h];
                // This form of log(1 + exp(y)) doesn't overflow. For y = 100, exp(y) would exceed
                // float32, whereas here the sum is 100 + log1p(exp(-100)), which is 100. The
                // result isn't negative, so the decay below can't exceed 1.
                const float softplus = std::max(y, 0.0f) + std::log1p(std::exp(-std::abs(y)));
                const float decay = std::exp(-std::exp(aLog[h]) * softplus), beta = sig(b[t * Hv + h]);
                float* M = state.data() + static_cast<size_t>(h) * Dk * Dv;
                for (int i = 0; i < Dk * Dv; ++i) M[i] *= decay;
                // Holds one value vector, so Dv must not exceed 512. It first collects what the
                // decayed state returns for key k.
                float kv[512] = {};
                for (int d = 0; d < Dk; ++d) {
                    for (int e = 0; e < Dv; ++e) kv[e] += k[d] * M[d * Dv + e];
                }
                // From here kv is the gated error. With a value of 1.0, a recalled 0.3 and a beta
                // of 0.5, it becomes 0.35. As k has about unit length, a beta of 1 would make the
                // state return the new value for k. The recall must therefore be complete before M
                // is changed.
                for (int e = 0; e < Dv; ++e) kv[e] = (c[2 * keyDim + h * Dv + e] - kv[e]) * beta;
                for (int d = 0; d < Dk; ++d) {
                    for (int e = 0; e < Dv; ++e) M[d * Dv + e] += k[d] * kv[e];
                }
                float* o = out.data() + static_cast<size_t>(t) * V + static_cast<size_t>(h) * Dv;
                std::fill(o, o + Dv, 0.0f);
                // The query reads the state after the update, so a position's output includes its
                // own key and value.
                for (int d = 0; d < Dk; ++d) {
                    for (int e = 0; e < Dv; ++e) o[e] += q[d] * M[d * Dv + e];
                }
                float ms = 0;
                for (int e = 0; e < Dv; ++e) ms += o[e] * o[e];
                // RMS normalization over the Dv values of one head. The norm weights are shared by
                // the heads, while the sigmoid gate from z has its own value for each head and
                // dimension.
                const float scale = 1.0f / std::sqrt(ms / static_cast<float>(Dv) + 1e-6f);
                for (int e = 0; e < Dv; ++e) o[e] = norm[e] * o[e] * scale * sig(z[t * V + h * Dv + e]);
            }
        }
    }
};

// Builds one layer with random weights and times four works on it: the full prefill, its quantized
// projections alone, the plain loop, and the projections as float32 matmuls. The report derives
// its rates from their medians.
nlohmann::json deltaNet(std::int64_t runs, int T) {
    namespace GDN = Qwen4GatedDeltaNet;
    const GDN::Geometry g = GDN::Geometry::reference();
    const int H = static_cast<int>(g.hidden), C = static_cast<int>(g.convDim()), V = static_cast<int>(g.valueDim()),
              Hv = static_cast<int>(g.valueHeads), K = static_cast<int>(g.convKernel);
    const GDN::Weights w(affine(C, H, 1), affine(V, H, 2), affine(Hv, H, 3), affine(Hv, H, 4), affine(H, V, 5),
                         uniform({C, K}, 6, 0.5f), uniform({Hv}, 7, 1.0f), uniform({Hv}, 8, 1.0f),
                         tensor::add(uniform({static_cast<int>(g.valueHeadDim)}, 9, 0.1f), array(1.0f)), g);
    const array x = uniform({T, H}, 10, 1.0f);
    // Evaluated here so that generating the input isn't charged to the first work that uses it.
    tensor::eval({x});

    // Input for the output projection when the projections are timed on their own, with the [T, V]
    // shape that projection takes.
    const array y = uniform({T, V}, 11, 1.0f);
    // The same projections as float32 matmuls over weights dequantized beforehand: how much of the
    // projections' time is the 4-bit product rather than the arithmetic.
    const std::vector<array> dense{w.inProjQKV.dequantized(tensor::float32), w.inProjZ.dequantized(tensor::float32),
                                   w.inProjB.dequantized(tensor::float32), w.inProjA.dequantized(tensor::float32),
                                   w.outProj.dequantized(tensor::float32)};
    tensor::eval(dense);
    tensor::eval({y});

    // The projections are computed and copied out before any timing, so the loop's time doesn't
    // include them.
    PlainDeltaNet plain{T,
                        static_cast<int>(g.keyHeads),
                        Hv,
                        static_cast<int>(g.keyHeadDim),
                        static_cast<int>(g.valueHeadDim),
                        K,
                        hostOf(w.inProjQKV.matmul(x)),
                        hostOf(w.inProjZ.matmul(x)),
                        hostOf(w.inProjB.matmul(x)),
                        hostOf(w.inProjA.matmul(x)),
                        hostOf(w.conv),
                        hostOf(w.aLog),
                        hostOf(w.dtBias),
                        hostOf(w.normWeight),
                        std::vector<float>(static_cast<size_t>(Hv) * g.keyHeadDim * g.valueHeadDim),
                        std::vector<float>(static_cast<size_t>(T + K - 1) * C),
                        std::vector<float>(static_cast<size_t>(T) * V)};
    const auto times =
        interleaved(runs, {[&] {
                               const auto out = GDN::prefill(x, w, g, std::nullopt, 0);
                               // The new recurrent state and convolution inputs are evaluated
                               // along with the output, so the work of producing them is counted
                               // too.
                               tensor::eval({out.output, out.state.recurrent, out.state.convInputs});
                           },
                           [&] {
                               tensor::eval({w.inProjQKV.matmul(x), w.inProjZ.matmul(x), w.inProjB.matmul(x),
                                             w.inProjA.matmul(x), w.outProj.matmul(y)});
                           },
                           [&] { plain.run(); },
                           [&] {
                               std::vector<array> out;
                               for (size_t i = 0; i < dense.size(); ++i) {
                                   // The last entry of dense is the output projection, which takes
                                   // y of width V. The four before it take x of width H.
                                   const array& input = i + 1 < dense.size() ? x : y;
                                   out.push_back(tensor::matmul(input, tensor::transpose(dense[i], {1, 0})));
                               }
                               tensor::eval(out);
                           }});
    const auto &ours = times[0], &projections = times[1], &anchor = times[2], &denseProjections = times[3];

    const double oursRate = T / tools::median(ours), anchorRate = T / tools::median(anchor);
    // The floor guards the divisions below when noise makes the projections' median reach that of
    // the whole prefill. With medians of 0.030 s and 0.020 s, the recurrence gets 0.010 s, or
    // 25600 positions per second at T = 256.
    const double recurrenceSeconds = std::max(tools::median(ours) - tools::median(projections), 1e-9);
    // A ratio above 1 means the library beats the loop. The plain ratio charges the library for
    // projections that the loop is given, while ratioWithoutProjections compares the recurrence on
    // both sides.
    return {{"operation", "gated DeltaNet prefill"},
            {"positions", T},
            {"activations", "float32"},
            {"weights", "affine 4-bit, group 64"},
            {"oursPositionsPerSecond", oursRate},
            {"anchor", "plain C++ float32 loop of the recurrence, projections given"},
            {"anchorPositionsPerSecond", anchorRate},
            {"ratio", oursRate / anchorRate},
            {"target", 0.5},
            {"oursProjectionSeconds", tools::median(projections)},
            {"projectionsAsFloat32MatmulSeconds", tools::median(denseProjections)},
            {"oursWithoutProjectionsPositionsPerSecond", T / recurrenceSeconds},
            {"ratioWithoutProjections", T / recurrenceSeconds / anchorRate},
            {"oursSecondsRuns", ours},
            {"anchorSecondsRuns", anchor}};
}

nlohmann::json sparseAttention(std::int64_t runs, int T, int L) {
    const auto g = Qwen4SparseAttentionGeometry::reference(Qwen4SparseAttentionNormConvention::offsetOne,
                                                           Qwen4SparseAttentionTieRule::lowerGroupIndex);
    // m is the number of query rows per key-value head: T positions times the H / KV query heads
    // that share it. With H = 8, KV = 2 and T = 4, m is 16.
    const int H = static_cast<int>(g.heads()), KV = static_cast<int>(g.keyValueHeads()),
              D = static_cast<int>(g.headDimension()), m = T * H / KV;
    // As the batched pass holds them: keys and values [L, KV, D], queries [T, H, D], float32.
    const array keyRows = uniform({L, KV, D}, 20, 1.0f), valueRows = uniform({L, KV, D}, 21, 1.0f);
    // The probabilities are plain uniform numbers, not softmax output, as they serve only as a
    // matmul operand of the right shape.
    const array queries = uniform({T, H, D}, 22, 1.0f), probabilities = uniform({KV, m, L}, 23, 1.0f);
    tensor::eval({keyRows, valueRows, queries, probabilities});
    const array keys = tensor::transpose(keyRows, {1, 2, 0});
    const array values = tensor::transpose(valueRows, {1, 0, 2});
    // Brings the key-value head to the front, then joins positions and the query heads of that
    // group into m rows. Row t * (H / KV) + r of a batch is position t, query head r.
    const array q =
        tensor::reshape(tensor::transpose(tensor::reshape(queries, {T, KV, H / KV, D}), {1, 0, 2, 3}), {KV, m, D});
    // Counts a multiply and an add per step. The score product (m x D by D x L) and the value
    // product (m x L by L x D) cost the same, so one figure serves both. Starting with 2.0 keeps
    // the product in double, out of int range trouble.
    const double flops = 2.0 * KV * m * D * L;

    const auto hostQ = hostOf(q), hostK = hostOf(keyRows), hostV = hostOf(valueRows), hostP = hostOf(probabilities);
    std::vector<float> scores(static_cast<size_t>(KV) * m * L), outputs(static_cast<size_t>(KV) * m * D);
    // The array library keeps OpenBLAS to one thread (its own pool splits the products); the
    // anchor runs OpenBLAS on every processor, as a plain sgemm caller would, and hands the
    // library its setting back.
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto allThreads = [&](const std::function<void()>& work) {
        return [processors, work] {
            openblas_set_num_threads(processors);
            work();
            openblas_set_num_threads(1);
        };
    };
    const auto anchorScore = [&] {
        for (int kv = 0; kv < KV; ++kv) {
            // Keys of all heads stay interleaved as [L, KV, D]: head kv starts at kv * D and its
            // next position lies KV * D floats on. With KV = 2 and D = 4, head 1 begins at float 4
            // and continues at 12. That stride is passed as the leading dimension.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, L, D, 1.0f, hostQ.data() + kv * m * D, D,
                        hostK.data() + kv * D, KV * D, 0.0f, scores.data() + static_cast<size_t>(kv) * m * L, L);
        }
    };
    const auto anchorValue = [&] {
        for (int kv = 0; kv < KV; ++kv) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, D, L, 1.0f,
                        hostP.data() + static_cast<size_t>(kv) * m * L, L, hostV.data() + kv * D, KV * D, 0.0f,
                        outputs.data() + static_cast<size_t>(kv) * m * D, D);
        }
    };
    const auto times =
        interleaved(runs, {[&] { tensor::eval({tensor::matmul(q, keys)}); }, allThreads(anchorScore),
                           [&] { tensor::eval({tensor::matmul(probabilities, values)}); }, allThreads(anchorValue)});
    // The indices follow the order of the works above, so a reordering there must be repeated
    // here.
    const auto &oursScore = times[0], &scoreAnchor = times[1], &oursValue = times[2], &valueAnchor = times[3];
    const auto rate = [&](const std::vector<double>& s) { return flops / tools::median(s) / 1e9; };
    const auto entry = [&](const char* name, const std::vector<double>& ours, const std::vector<double>& anchor,
                           const std::string& shape) {
        return nlohmann::json{{"matmul", name},
                              {"shape", shape},
                              {"oursGFLOPs", rate(ours)},
                              {"anchor", "OpenBLAS cblas_sgemm on every processor, one call per key-value head"},
                              {"anchorGFLOPs", rate(anchor)},
                              {"ratio", rate(ours) / rate(anchor)},
                              {"target", 0.7},
                              {"oursSecondsRuns", ours},
                              {"anchorSecondsRuns", anchor}};
    };
    const std::string batch = "[" + std::to_string(KV) + ", " + std::to_string(m) + ", ";
    return {{"operation", "sparse attention extend, score and value matmuls"},
            {"tokens", T},
            {"contextPositions", L},
            {"results",
             {entry("scores", oursScore, scoreAnchor,
                    batch + std::to_string(D) + "] x [" + std::to_string(KV) + ", " + std::to_string(D) + ", " +
                        std::to_string(L) + "]"),
              entry("values", oursValue, valueAnchor,
                    batch + std::to_string(L) + "] x [" + std::to_string(KV) + ", " + std::to_string(L) + ", " +
                        std::to_string(D) + "]")}}};
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::int64_t runs = 7, tokens = 256, context = 512;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        // Options are read in pairs, so a flag at the end of the line without a value is refused
        // here, before argv[i + 1] is read.
        if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
        const auto value = tools::parsePositive(argv[i + 1], flag, usage);
        if (flag == "--runs") {
            runs = value;
        } else if (flag == "--tokens") {
            tokens = value;
        } else if (flag == "--context") {
            context = value;
        } else {
            usage("unknown option " + std::string(flag));
        }
    }
    // The context includes the tokens of the pass, so it can't be shorter than they are. The upper
    // limit also keeps both numbers within the int casts below.
    if (tokens > context || context > 65536) usage("--tokens must not exceed --context, and --context 65536");
    try {
        // The braced list is evaluated from left to right, so the two benchmarks run one after the
        // other. Printing waits for both, so an exception leaves no partial JSON on stdout.
        const nlohmann::json report{
            {"program", "qwen4-operator-bench"},
            {"cpu", cpuModel()},
            {"runs", runs},
            {"statistic", "median"},
            {"deltaNet", deltaNet(runs, static_cast<int>(tokens))},
            {"sparseAttention", sparseAttention(runs, static_cast<int>(tokens), static_cast<int>(context))}};
        std::printf("%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qwen4-operator-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
