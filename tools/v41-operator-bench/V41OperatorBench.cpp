// v41-operator-bench [--runs N] [--prefill T] [--vocabulary V]
// Times the V4.1 block operators at the bench geometry (hidden 512, 256 routed experts, 8 per token,
// expert width 4608; the seeded bench artifact's plan) and prints JSON: each figure is the median
// of interleaved runs, beside the time to read once from memory the weight bytes that step uses
// (the memory-read anchor taken right before each timed call, same run), and their ratio (anchor
// seconds / ours; 1.0 means the step runs at the memory-read bound). Measured:
// - one token's MoE step (router, 8 routed experts token-major over a resident source, the
//   block-FP8 shared expert), and its routed and shared halves alone;
// - a T-token MoE prefill (expert-major over the same resident source);
// - the output head walk for one token over a resident bfloat16 [V, 512] table (V = 129280 unless
//   given), windows of 4096 rows each evaluated before the next.
// - every block's attention forward (window-only, full, reindex and reuse, as the bench
//   configuration lays them out) for one decode token after a T-token prefill, and the prefill;
//   the anchor reads each block's attention weight bytes. The attention weights are the bench
//   artifact's, except the index key weight, drawn at the operator's [index dim, head dim].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <cstring>

#include "deepseek-v41/experts/testing/DeepSeekV41StackedExpertSource.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionForward.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41Head.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "deepseek-v41/operators/DeepSeekV41SharedExpert.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/random/Random.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"
#include "tools/support/PositiveInteger.hpp"

using namespace corvane;
using tensor::array;
using Projection = DeepSeekV41ExpertProjection;

namespace {

constexpr const char* usageText = "usage: v41-operator-bench [--runs N] [--prefill T] [--vocabulary V]\n";

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "v41-operator-bench: " << why << "\n" << usageText;
    std::exit(2);
}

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

// Every expert of one block resident as one stack per projection, and the bytes of one expert.
struct ResidentExperts {
    std::map<Projection, MXFP4Weights> stacks;
    std::int64_t bytesPerExpert = 0;
};

ResidentExperts residentExperts(const v41generator::PlannedUnit& unit, std::int64_t experts) {
    ResidentExperts resident;
    for (const Projection p : {Projection::gate, Projection::up, Projection::down}) {
        const v41generator::PlannedExperts& planned = *unit.projection(p);
        std::vector<std::byte> packed;
        std::vector<std::byte> scales;
        for (std::int64_t e = 0; e < experts; ++e) {
            for (const std::uint8_t v : planned.packed(e)) packed.push_back(static_cast<std::byte>(v));
            for (const std::uint8_t v : planned.scales(e)) scales.push_back(static_cast<std::byte>(v));
        }
        resident.bytesPerExpert +=
            static_cast<std::int64_t>((packed.size() + scales.size()) / static_cast<std::size_t>(experts));
        resident.stacks.emplace(p,
                                MXFP4Weights::fromBytes(packed, scales, experts, planned.rowsPerMember, planned.cols));
    }
    return resident;
}

// Uniform values in [-bound, bound).
array uniform(const tensor::Shape& shape, float bound, tensor::Dtype dtype) {
    return tensor::random::uniform(array(-bound, tensor::float32), array(bound, tensor::float32), shape, dtype);
}

// A plain tensor of the plan as a float32 array of its shape.
array plainArray(const v41generator::PlannedUnit& unit, const std::string& name) {
    const v41generator::PlannedPlain* p = unit.plain(name);
    if (p == nullptr) throw std::runtime_error("the bench plan has no " + name + " in " + unit.id);
    std::vector<float> values;
    if (p->dtype == DeepSeekV41PlainDType::float32) {
        values.resize(p->bytes.size() / 4);
        std::memcpy(values.data(), p->bytes.data(), values.size() * 4);
    } else {
        for (std::size_t i = 0; i + 1 < p->bytes.size(); i += 2) {
            const std::uint32_t bits = static_cast<std::uint32_t>(p->bytes[i] | (p->bytes[i + 1] << 8)) << 16;
            float v = 0;
            std::memcpy(&v, &bits, 4);
            values.push_back(v);
        }
    }
    tensor::Shape shape;
    for (const std::int64_t d : p->shape) shape.push_back(static_cast<std::int32_t>(d));
    return array(values.data(), shape, tensor::float32);
}

// One attention block of the bench plan: geometry, rotary table, weights and their bytes.
struct AttentionBlock {
    DeepSeekV41AttentionGeometry geometry;
    DeepSeekV41RotaryTable table;
    std::optional<DeepSeekV41AttentionWeights> weights;
    double weightBytes = 0;

    AttentionBlock(const DeepSeekV41Config& config, const v41generator::V41TinyPlan& plan, std::int64_t block,
                   std::int64_t positions)
        : geometry(DeepSeekV41AttentionGeometry::init(block, config)),
          table(DeepSeekV41RotaryTable::forBlock(config, block, positions, false)) {
        using M = DeepSeekV41BlockMatrix;
        const v41generator::PlannedUnit& unit = plan.unit((block < 10 ? "layers0" : "layers") + std::to_string(block));
        const std::string prefix = "layers." + std::to_string(block) + ".";
        const auto matrix = [&](M m) {
            const v41generator::PlannedMatrix& p = *unit.matrix(m);
            weightBytes += static_cast<double>(p.packed.size() + p.scales.size());
            return BlockFP8Weights::copying(p.packed, p.scales, p.rows, p.cols, 32, 32);
        };
        const auto plain = [&](const std::string& suffix) {
            const array a = plainArray(unit, prefix + suffix);
            weightBytes += static_cast<double>(unit.plain(prefix + suffix)->bytes.size());
            return a;
        };
        const auto optionalPlain = [&](const std::string& suffix) -> std::optional<array> {
            if (unit.plain(prefix + suffix) == nullptr) return std::nullopt;
            return plain(suffix);
        };
        weights = DeepSeekV41AttentionWeights{plain("attn.attn_sink"),
                                              matrix(M::attentionQueryDown),
                                              plain("attn.q_norm.weight"),
                                              matrix(M::attentionQueryUp),
                                              matrix(M::attentionKeyValue),
                                              plain("attn.kv_norm.weight"),
                                              DeepSeekV41FP8Linear::dequantize(matrix(M::attentionOutputDown)),
                                              matrix(M::attentionOutputUp),
                                              optionalPlain("attn.compressor.wkv.weight"),
                                              optionalPlain("attn.compressor.wgate.weight"),
                                              optionalPlain("attn.compressor.norm.weight"),
                                              std::nullopt,
                                              optionalPlain("attn.indexer.k_norm.weight"),
                                              std::nullopt,
                                              optionalPlain("attn.indexer.weights_proj.weight")};
        if (unit.matrix(M::indexerQueryUp) != nullptr) weights->indexerQueryUp = matrix(M::indexerQueryUp);
        if (unit.plain(prefix + "attn.indexer.wk.weight") != nullptr) {
            weights->indexerKey = uniform({static_cast<std::int32_t>(geometry.indexHeadDimension),
                                           static_cast<std::int32_t>(geometry.headDimension)},
                                          0.1f, tensor::float32);
            weightBytes += static_cast<double>(weights->indexerKey->nbytes());
        }
    }
};

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median seconds of `runs` timed calls, each right after an anchor pass; the anchor's median GB/s.
struct Timed {
    double seconds = 0;
    double gigabytesPerSecond = 0;
};

Timed timedBesideAnchor(tools::PairedAnchor& anchor, std::int64_t runs, const std::function<void()>& work) {
    work();  // warm-up
    std::vector<double> times;
    std::vector<double> rates;
    for (std::int64_t i = 0; i < runs; ++i) {
        rates.push_back(anchor.pass());
        times.push_back(seconds(work));
    }
    return Timed{tools::median(times), tools::median(rates)};
}

nlohmann::json figure(const Timed& t, double bytes, const char* unit, double amount) {
    const double anchorSeconds = bytes / (t.gigabytesPerSecond * 1e9);
    return nlohmann::json{{"ours_seconds", t.seconds},       {"ours_" + std::string(unit), amount / t.seconds},
                          {"weight_bytes", bytes},           {"anchor_gb_per_second", t.gigabytesPerSecond},
                          {"anchor_seconds", anchorSeconds}, {"ratio", anchorSeconds / t.seconds}};
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::int64_t runs = 9;
    std::int64_t prefill = 256;
    std::int64_t vocabulary = 129280;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) usage("missing value after " + std::string(a));
        if (a == "--runs")
            runs = tools::parsePositive(argv[++i], "--runs", usage);
        else if (a == "--vocabulary")
            vocabulary = tools::parsePositive(argv[++i], "--vocabulary", usage);
        else if (a == "--prefill")
            prefill = tools::parsePositive(argv[++i], "--prefill", usage);
        else
            usage("unknown option " + std::string(a));
    }

    const auto plan = v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::bench, 1});
    const v41generator::PlannedUnit& unit = plan.unit("layers00");
    const auto experts = static_cast<std::int64_t>(unit.expertOrder.size());
    const std::int64_t k = plan.inference.at("n_activated_experts").get<std::int64_t>();
    const std::int64_t dim = plan.inference.at("dim").get<std::int64_t>();
    const ResidentExperts resident = residentExperts(unit, experts);
    DeepSeekV41StackedExpertSource source(resident.stacks);
    const auto matrix = [&](DeepSeekV41BlockMatrix m) {
        const v41generator::PlannedMatrix& p = *unit.matrix(m);
        return BlockFP8Weights::copying(p.packed, p.scales, p.rows, p.cols, 32, 32);
    };
    const BlockFP8Weights w1 = matrix(DeepSeekV41BlockMatrix::sharedExpertGate);
    const BlockFP8Weights w2 = matrix(DeepSeekV41BlockMatrix::sharedExpertDown);
    const BlockFP8Weights w3 = matrix(DeepSeekV41BlockMatrix::sharedExpertUp);
    const double sharedBytes =
        static_cast<double>(w1.packed().nbytes() + w2.packed().nbytes() + w3.packed().nbytes() +
                            w1.compactScaleBytes() + w2.compactScaleBytes() + w3.compactScaleBytes());
    const auto d32 = static_cast<std::int32_t>(dim);
    const array gate = uniform({static_cast<std::int32_t>(experts), d32}, 0.05f, tensor::float32);
    const array bias = tensor::zeros({static_cast<std::int32_t>(experts)}, tensor::float32);
    const array one = uniform({1, d32}, 1.0f, tensor::float32);
    const array many = uniform({static_cast<std::int32_t>(prefill), d32}, 1.0f, tensor::float32);
    tensor::eval({gate, bias, one, many});
    const double gateBytes = static_cast<double>(gate.nbytes());

    // The block's feed-forward as the model runs it: the routing, the routed experts' sum and the
    // shared expert, added in the hidden states' dtype. Returns the routing.
    const auto moe = [&](const array& hidden) {
        auto selection = DeepSeekV41Router::select(hidden, gate, bias, experts, k, true, nullptr, 2.5f,
                                                   DeepSeekV41Router::defaultTemperature);
        const array routed =
            DeepSeekV41RoutedExperts::apply(hidden, selection.ids, selection.weights, source,
                                            DeepSeekV41ExpertActivation::referenceFP8, 10.0f, false, nullptr);
        const array shared = DeepSeekV41SharedExpert::forward(hidden, w1, w2, w3,
                                                              DeepSeekV41ExpertActivation::referenceFP8, false, 10.0f);
        tensor::eval({tensor::astype(tensor::add(routed, shared), hidden.dtype())});
        return selection;
    };
    // Distinct experts of the prefill's routing: the bytes its step reads.
    const auto prefillSelection = moe(many);
    std::set<std::int64_t> distinct;
    for (const auto& row : prefillSelection.ids) distinct.insert(row.begin(), row.end());

    const std::int64_t windowRows = 4096;
    const array head = uniform({static_cast<std::int32_t>(vocabulary), d32}, 0.05f, tensor::bfloat16);
    tensor::eval({head});

    tools::PairedAnchor anchor(std::size_t{1} << 30);
    const Timed decode = timedBesideAnchor(anchor, runs, [&] { moe(one); });
    const auto selection = moe(one);
    const Timed routedTimed = timedBesideAnchor(anchor, runs, [&] {
        tensor::eval(
            {DeepSeekV41RoutedExperts::apply(one, selection.ids, selection.weights, source,
                                             DeepSeekV41ExpertActivation::referenceFP8, 10.0f, false, nullptr)});
    });
    const Timed sharedTimed = timedBesideAnchor(anchor, runs, [&] {
        tensor::eval({DeepSeekV41SharedExpert::forward(one, w1, w2, w3, DeepSeekV41ExpertActivation::referenceFP8,
                                                       false, 10.0f)});
    });
    const Timed prefillTimed = timedBesideAnchor(anchor, runs, [&] { moe(many); });
    const Timed headTimed = timedBesideAnchor(anchor, runs, [&] {
        const array logits = DeepSeekV41Head::logits(
            one, vocabulary, windowRows, true, nullptr,
            [&](std::int64_t start, std::int64_t count) {
                return tensor::slice(head, {static_cast<std::int32_t>(start), 0},
                                     {static_cast<std::int32_t>(start + count), d32});
            },
            nullptr);
        tensor::eval({logits});
    });

    // Attention: a prefill pass over every block, then decode passes, each block timed on its own
    // right after an anchor pass.
    const DeepSeekV41Config config =
        DeepSeekV41Config::load(plan.inference.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                plan.config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const std::int64_t layers = plan.inference.at("n_layers").get<std::int64_t>();
    std::vector<AttentionBlock> blocks;
    for (std::int64_t b = 0; b < layers; ++b) blocks.emplace_back(config, plan, b, prefill + runs + 2);
    std::vector<DeepSeekV41AttentionCaches> caches;
    for (const auto& b : blocks) caches.push_back(DeepSeekV41AttentionCaches::init(b.geometry));
    DeepSeekV41SharedAttentionRuntime runtime;
    // Per block: the seconds of its timed forwards and the anchor rates read right before them.
    std::vector<std::vector<double>> blockSeconds(blocks.size());
    std::vector<std::vector<double>> blockRates(blocks.size());
    std::vector<std::vector<double>> blockBuildSeconds(blocks.size());
    const auto attentionPass = [&](const array& x, std::int64_t start, bool timed) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (timed) blockRates[i].push_back(anchor.pass());
            const auto began = std::chrono::steady_clock::now();
            auto result = DeepSeekV41AttentionForward::forward(x, blocks[i].geometry, *blocks[i].weights, caches[i],
                                                               runtime, blocks[i].table, start);
            const auto built = std::chrono::steady_clock::now();
            tensor::eval({result.output});
            if (timed) {
                blockSeconds[i].push_back(tools::secondsOf(std::chrono::steady_clock::now() - began));
                blockBuildSeconds[i].push_back(tools::secondsOf(built - began));
            }
            caches[i] = std::move(result.caches);
        }
    };
    const double attentionPrefillSeconds = seconds([&] { attentionPass(many, 0, false); });
    // The first decode pass warms up; the others are timed.
    for (std::int64_t r = 0; r <= runs; ++r) {
        const array token = uniform({1, d32}, 1.0f, tensor::float32);
        tensor::eval({token});
        attentionPass(token, prefill + r, r > 0);
    }
    nlohmann::json attention = nlohmann::json::array();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        nlohmann::json f = figure(Timed{tools::median(blockSeconds[i]), tools::median(blockRates[i])},
                                  blocks[i].weightBytes, "tokens_per_second", 1);
        f["block"] = blocks[i].geometry.block;
        // Until the forward returns its lazy output: graph building and the host steps it evaluates
        // itself (the index step's scores).
        f["graph_and_host_seconds"] = tools::median(blockBuildSeconds[i]);
        f["mode"] = std::string(rawValue(blocks[i].geometry.mode));
        attention.push_back(f);
    }

    const double perExpert = static_cast<double>(resident.bytesPerExpert);
    nlohmann::json report{
        {"cpu", cpuModel()},
        {"geometry",
         {{"hidden", dim}, {"routed_experts", experts}, {"experts_per_token", k}, {"vocabulary", vocabulary}}},
        {"runs", runs},
        {"moe_decode_step",
         figure(decode, gateBytes + static_cast<double>(k) * perExpert + sharedBytes, "tokens_per_second", 1)},
        {"routed_experts_decode", figure(routedTimed, static_cast<double>(k) * perExpert, "tokens_per_second", 1)},
        {"shared_expert_decode", figure(sharedTimed, sharedBytes, "tokens_per_second", 1)},
        {"moe_prefill", figure(prefillTimed, gateBytes + static_cast<double>(distinct.size()) * perExpert + sharedBytes,
                               "tokens_per_second", static_cast<double>(prefill))},
        {"head_walk", figure(headTimed, static_cast<double>(head.nbytes()), "tokens_per_second", 1)},
        {"attention_decode_step", attention},
        {"attention_prefill_seconds_all_blocks", attentionPrefillSeconds},
    };
    std::printf("%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}
