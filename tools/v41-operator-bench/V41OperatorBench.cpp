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
// The attention forward of the block is not measured here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "deepseek-v41/operators/DeepSeekV41Head.hpp"
#include "deepseek-v41/operators/DeepSeekV41MoE.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/random/Random.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"
#include "tools/support/PositiveInteger.hpp"

using namespace corvane;
using tensor::array;
using Projection = DeepSeekV41ExpertProjection;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "v41-operator-bench: %s\nusage: v41-operator-bench [--runs N] [--prefill T] [--vocabulary V]\n", why.c_str());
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

// Every expert of one block resident as one stack per projection; operands pick rows by id.
class ResidentSource final : public DeepSeekV41RoutedExpertSource {
public:
    ResidentSource(const v41generator::PlannedUnit& unit, std::int64_t experts) : experts_(experts) {
        for (const Projection p : {Projection::gate, Projection::up, Projection::down}) {
            const v41generator::PlannedExperts& planned = *unit.projection(p);
            std::vector<std::byte> packed;
            std::vector<std::byte> scales;
            for (std::int64_t e = 0; e < experts; ++e) {
                for (const std::uint8_t v : planned.packed(e)) packed.push_back(static_cast<std::byte>(v));
                for (const std::uint8_t v : planned.scales(e)) scales.push_back(static_cast<std::byte>(v));
            }
            expertBytes_[p] = static_cast<std::int64_t>((packed.size() + scales.size()) / static_cast<std::size_t>(experts));
            stacks_.emplace(p, MXFP4Weights::fromBytes(packed, scales, experts, planned.rowsPerMember, planned.cols));
        }
    }
    // Bytes of one expert's three projections.
    std::int64_t bytesPerExpert() const {
        return expertBytes_.at(Projection::gate) + expertBytes_.at(Projection::up) + expertBytes_.at(Projection::down);
    }

    MXFP4Weights routedSetExpertStacks(const Experts& e, Projection p) override {
        return gatherOperand(e, p)->stackedWeights();
    }
    void prefetch(const Experts&) override {}
    Runs expertMajorRuns(const RoutedSets& sets, std::int64_t width) override {
        Experts flat;
        for (const auto& set : sets) flat.insert(flat.end(), set.begin(), set.end());
        return DeepSeekV41ExpertStaging::expertMajorRuns(flat, width, &DeepSeekV41ExpertStaging::identityKey);
    }
    MXFP4Weights expertStacks(const Experts& e, Projection p) override { return routedSetExpertStacks(e, p); }
    Operand routedSetGatherOperand(const Experts& e, Projection p) override { return gatherOperand(e, p); }
    Operand gatherOperand(const Experts& e, Projection p) override {
        std::vector<std::int32_t> index(e.begin(), e.end());
        return DeepSeekV41GatherOperand::make(stacks_.at(p), std::move(index), nullptr);
    }

private:
    std::int64_t experts_;
    std::map<Projection, MXFP4Weights> stacks_;
    std::map<Projection, std::int64_t> expertBytes_;
};

// Uniform values in [-bound, bound).
array uniform(const tensor::Shape& shape, float bound, tensor::Dtype dtype) {
    return tensor::random::uniform(array(-bound, tensor::float32), array(bound, tensor::float32), shape, dtype);
}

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
    return nlohmann::json{{"ours_seconds", t.seconds},
                          {"ours_" + std::string(unit), amount / t.seconds},
                          {"weight_bytes", bytes},
                          {"anchor_gb_per_second", t.gigabytesPerSecond},
                          {"anchor_seconds", anchorSeconds},
                          {"ratio", anchorSeconds / t.seconds}};
}

}  // namespace

int main(int argc, char** argv) {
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
    ResidentSource source(unit, experts);
    const auto matrix = [&](DeepSeekV41BlockMatrix m) {
        const v41generator::PlannedMatrix& p = *unit.matrix(m);
        return BlockFP8Weights::copying(p.packed, p.scales, p.rows, p.cols, 32, 32);
    };
    const BlockFP8Weights w1 = matrix(DeepSeekV41BlockMatrix::sharedExpertGate);
    const BlockFP8Weights w2 = matrix(DeepSeekV41BlockMatrix::sharedExpertDown);
    const BlockFP8Weights w3 = matrix(DeepSeekV41BlockMatrix::sharedExpertUp);
    const double sharedBytes = static_cast<double>(w1.packed().nbytes() + w2.packed().nbytes() + w3.packed().nbytes() +
                                                   w1.compactScaleBytes() + w2.compactScaleBytes() +
                                                   w3.compactScaleBytes());
    const auto d32 = static_cast<std::int32_t>(dim);
    const array gate = uniform({static_cast<std::int32_t>(experts), d32}, 0.05f, tensor::float32);
    const array bias = tensor::zeros({static_cast<std::int32_t>(experts)}, tensor::float32);
    const array one = uniform({1, d32}, 1.0f, tensor::float32);
    const array many = uniform({static_cast<std::int32_t>(prefill), d32}, 1.0f, tensor::float32);
    tensor::eval({gate, bias, one, many});
    const double gateBytes = static_cast<double>(gate.nbytes());

    const auto moe = [&](const array& hidden, DeepSeekV41ExpertSchedule schedule) {
        const auto out = DeepSeekV41MoE::apply(hidden, gate, bias, experts, k, true, source, 2.5f, 10.0f, {w1, w2, w3},
                                               DeepSeekV41ExpertActivation::referenceFP8, true, schedule, false,
                                               nullptr);
        tensor::eval({out.combined});
        return out;
    };
    // Distinct experts of the prefill's routing: the bytes its step reads.
    const auto prefillSelection = moe(many, DeepSeekV41ExpertSchedule::expertMajor).selection;
    std::set<std::int64_t> distinct;
    for (const auto& row : prefillSelection.ids) distinct.insert(row.begin(), row.end());

    const std::int64_t windowRows = 4096;
    const array head = uniform({static_cast<std::int32_t>(vocabulary), d32}, 0.05f, tensor::bfloat16);
    tensor::eval({head});

    tools::PairedAnchor anchor(std::size_t{1} << 30);
    const Timed decode = timedBesideAnchor(anchor, runs, [&] { moe(one, DeepSeekV41ExpertSchedule::tokenMajor); });
    const auto selection = moe(one, DeepSeekV41ExpertSchedule::tokenMajor).selection;
    const Timed routedTimed = timedBesideAnchor(anchor, runs, [&] {
        tensor::eval({DeepSeekV41RoutedExperts::apply(one, selection.ids, selection.weights, source,
                                                      DeepSeekV41ExpertActivation::referenceFP8, true,
                                                      DeepSeekV41ExpertSchedule::tokenMajor, 10.0f, false, nullptr)});
    });
    const Timed sharedTimed = timedBesideAnchor(anchor, runs, [&] {
        tensor::eval({DeepSeekV41SharedExpert::forward(one, w1, w2, w3, DeepSeekV41ExpertActivation::referenceFP8,
                                                       false, 10.0f)});
    });
    const Timed prefillTimed =
        timedBesideAnchor(anchor, runs, [&] { moe(many, DeepSeekV41ExpertSchedule::expertMajor); });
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

    const double perExpert = static_cast<double>(source.bytesPerExpert());
    nlohmann::json report{
        {"cpu", cpuModel()},
        {"geometry",
         {{"hidden", dim}, {"routed_experts", experts}, {"experts_per_token", k}, {"vocabulary", vocabulary}}},
        {"runs", runs},
        {"moe_decode_step", figure(decode, gateBytes + static_cast<double>(k) * perExpert + sharedBytes, "tokens_per_second", 1)},
        {"routed_experts_decode", figure(routedTimed, static_cast<double>(k) * perExpert, "tokens_per_second", 1)},
        {"shared_expert_decode", figure(sharedTimed, sharedBytes, "tokens_per_second", 1)},
        {"moe_prefill",
         figure(prefillTimed, gateBytes + static_cast<double>(distinct.size()) * perExpert + sharedBytes,
                "tokens_per_second", static_cast<double>(prefill))},
        {"head_walk", figure(headTimed, static_cast<double>(head.nbytes()), "tokens_per_second", 1)},
        {"not_measured", "attention forward (the block's attention operators are not part of this build)"},
    };
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}
