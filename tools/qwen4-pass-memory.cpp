// qwen4-pass-memory --model DIR [--budget SIZE] [--prompt-tokens N]... [--decode-tokens N]
//                   [--transient SIZE] [--cache SIZE] [--trim-heap yes|no]
// How much each Qwen4 forward pass really holds beside the pass transient estimate that plans it.
// For each prompt length (default 64 and 1024) it plans the turn (prompt and reply) with the
// runner's ladder under the budget (default 600 MiB) and a stated policy with the chat's
// allowances (transient execution and buffer cache, 32 MiB each by default), opens the model at the
// plan's rung with the runner's options, feeds the prompt once unmeasured (bringing the expert pool
// and the libraries' buffers in), then again from a fresh state in the plan's passes, and decodes N
// ids (default 4) one position at a time. Before each
// pass the buffer cache is emptied and (unless --trim-heap no) the heap trimmed, so that every page
// the pass uses is counted even where a freed block would have served it, the kernel's mark is reset
// (writing "5" to /proc/self/clear_refs) and the resident bytes read; after it, the mark's growth
// above them is the pass's measured peak: every page the pass touched, weights streamed in and cache
// rows appended included, so it is an upper bound of the pass transient. Printed beside it: the
// plan's estimate (at the plan's context) and the estimate at the pass's own context, and their
// ratios to the measured growth (the estimate must never be below it); and the pass's price, the
// estimate with the plan's other terms that a pass fills as it runs (the routed experts' live gather
// operand, the attention rows it appends, the head windows and the streamed layer with its
// read-ahead where those stream), beside the growth. Prints one JSON document.
#include <malloc.h>
#include <iostream>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/ProcessMemory.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/run/Qwen4RunEngine.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "storage/core/ByteSize.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"

using namespace corvane;

namespace {

double loadAverage() {
    double load = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1;
        std::fclose(file);
    }
    return load;
}

struct Mark {
    std::uint64_t resident = 0;
    std::uint64_t arrays = 0;
    bool reset = false;
};

// Empties the buffer cache and the heap's free tail, resets the kernel's mark and reads the
// resident bytes it will be measured above.
Mark openMark(bool trimHeap) {
    tensor::clear_cache();
    if (trimHeap) ::malloc_trim(0);
    Mark mark;
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    mark.reset = static_cast<bool>(clear);
    if (const auto status = readProcessStatus()) mark.resident = status->residentBytes.value_or(0);
    tensor::reset_peak_memory();
    mark.arrays = tensor::get_active_memory();
    return mark;
}

std::uint64_t growthSince(const Mark& mark) {
    const auto status = readProcessStatus();
    if (!status || !status->peakResidentBytes) return 0;
    const std::uint64_t peak = *status->peakResidentBytes + status->swappedBytes.value_or(0);
    return peak > mark.resident ? peak - mark.resident : 0;
}

// How far the array library's own peak rose above its live bytes when the pass began.
std::uint64_t arrayGrowthSince(const Mark& mark) {
    const std::size_t peak = tensor::get_peak_memory();
    return peak > mark.arrays ? peak - mark.arrays : 0;
}

// The resident bytes the pass kept (appended cache rows, cached buffers).
std::uint64_t retainedSince(const Mark& mark) {
    const auto status = readProcessStatus();
    if (!status || !status->residentBytes) return 0;
    return *status->residentBytes > mark.resident ? *status->residentBytes - mark.resident : 0;
}

double ratio(std::uint64_t estimate, std::uint64_t measured) {
    return measured > 0 ? static_cast<double>(estimate) / static_cast<double>(measured) : 0.0;
}

constexpr const char* usageText =
    "usage: qwen4-pass-memory --model DIR [--budget SIZE] [--prompt-tokens N]... [--decode-tokens N] [--transient "
    "SIZE] [--cache SIZE] [--trim-heap yes|no]\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "qwen4-pass-memory: " << problem << "\n" << usageText;
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::string folder;
    std::uint64_t budget = 600ull << 20;
    std::uint64_t transient = 32ull << 20;
    std::uint64_t cache = 32ull << 20;
    std::vector<std::int64_t> promptLengths;
    std::int64_t decodeTokens = 4;
    bool trimHeap = true;
    try {
        for (int i = 1; i < argc; i += 2) {
            const std::string key = argv[i];
            if (i + 1 >= argc) usage(key + " needs a value");
            const std::string value = argv[i + 1];
            if (key == "--model") {
                folder = value;
            } else if (key == "--budget") {
                budget = ByteSize::parse(value);
            } else if (key == "--transient") {
                transient = ByteSize::parse(value);
            } else if (key == "--cache") {
                cache = ByteSize::parse(value);
            } else if (key == "--trim-heap") {
                if (value != "yes" && value != "no") usage("--trim-heap takes yes or no");
                trimHeap = value == "yes";
            } else if (key == "--decode-tokens") {
                decodeTokens = std::stoll(value);
                if (decodeTokens < 0) usage("--decode-tokens must not be negative");
            } else if (key == "--prompt-tokens") {
                promptLengths.push_back(std::stoll(value));
                if (promptLengths.back() < 1) usage("--prompt-tokens must be at least 1");
            } else {
                usage("unknown option " + key);
            }
        }
    } catch (const std::exception& error) {
        usage(error.what());
    }
    if (folder.empty()) usage("--model is required");
    if (promptLengths.empty()) promptLengths = {64, 1024};
    try {
        const auto container = Qwen4Container::load(folder);
        container->setUncachedReads(true);
        Qwen4MemoryPolicy policy = Qwen4MemoryPolicy::mac(budget);
        policy.transientExecutionBytes = transient;
        policy.mlxCacheBytes = cache;
        const Qwen4DialLadder ladder = Qwen4DialLadder::of(*container, policy, std::nullopt);
        const Qwen4Config& config = container->config();

        nlohmann::ordered_json turns = nlohmann::ordered_json::array();
        for (const std::int64_t length : promptLengths) {
            nlohmann::ordered_json turn = {{"promptTokens", length}};
            const auto plan = ladder.plan(budget, length + decodeTokens, length);
            if (!plan) {
                turn["refused"] = "no rung fits the budget";
                turns.push_back(turn);
                continue;
            }
            turn["rung"] = std::string(rawValue(plan->rung));
            turn["passTokens"] = plan->passTokens;
            turn["requiredBudgetBytes"] = plan->requiredBudgetBytes();
            turn["estimatePeakBytes"] = plan->passTransient.peakBytes();
            std::uint64_t price = plan->passTransient.peakBytes();
            for (const std::uint64_t term :
                 {plan->liveGatherOperandBytes, plan->attentionAppendBytes, plan->headTileBufferBytes,
                  plan->streamedLayerDenseBytes, plan->readAheadBytes}) {
                price = price + term < price ? UINT64_MAX : price + term;
            }
            turn["passPriceBytes"] = price;
            turn["passTransient"] = nlohmann::json(plan->passTransient);
            tensor::set_cache_limit(static_cast<std::size_t>(plan->mlxCacheBytes));
            Qwen4Model model(container, qwen4RunModelOptions(*plan, Qwen4ProfileMode::off));
            // The plan's estimate for a pass of `tokens` ending at `context`.
            const auto estimateAt = [&](std::int64_t tokens, std::int64_t context) {
                return Qwen4PassTransient::estimate(
                           config, tokens, context, policy.activationBytes, plan->rung == Qwen4MemoryRung::everything,
                           static_cast<std::int64_t>(Qwen4MemoryPlan::attentionScoreAllowanceBytes),
                           ladder.census.embeddingReadBytesPerToken())
                    .peakBytes();
            };
            std::vector<std::int64_t> ids;
            const std::int64_t span = std::max<std::int64_t>(1, config.vocabularySize - 3);
            for (std::int64_t p = 0; p < length; ++p) ids.push_back(3 + (p * 7919) % span);
            // A first, unmeasured feed of the same prompt brings the expert pool, the tile buffers
            // and the libraries' own buffers in, so that the measured passes hold only their own.
            {
                Qwen4ModelState warm = model.makeState();
                for (std::int64_t begin = 0; begin < length; begin += plan->passTokens) {
                    const std::int64_t end = std::min(length, begin + plan->passTokens);
                    model.pass(std::vector<std::int64_t>(ids.begin() + begin, ids.begin() + end), warm);
                }
                if (decodeTokens > 0) model.decode(3, warm);
            }
            Qwen4ModelState state = model.makeState();

            nlohmann::ordered_json passes = nlohmann::ordered_json::array();
            std::uint64_t largestGrowth = 0;
            bool everyReset = true;
            for (std::int64_t begin = 0; begin < length; begin += plan->passTokens) {
                const std::int64_t end = std::min(length, begin + plan->passTokens);
                const std::vector<std::int64_t> pass(ids.begin() + begin, ids.begin() + end);
                const std::uint64_t atContext = estimateAt(end - begin, end);
                const Mark mark = openMark(trimHeap);
                model.pass(pass, state);
                const std::uint64_t growth = growthSince(mark);
                everyReset = everyReset && mark.reset;
                largestGrowth = std::max(largestGrowth, growth);
                passes.push_back({{"tokens", end - begin},
                                  {"context", end},
                                  {"measuredGrowthBytes", growth},
                                  {"arrayPeakGrowthBytes", arrayGrowthSince(mark)},
                                  {"retainedBytes", retainedSince(mark)},
                                  {"estimateAtPassContextBytes", atContext},
                                  {"estimateAtPassContextOverMeasured", ratio(atContext, growth)}});
            }
            // The reply's one-position passes, each priced by the plan's estimate as well.
            std::int64_t next = 3;
            for (std::int64_t d = 0; d < decodeTokens; ++d) {
                const Mark mark = openMark(trimHeap);
                next = model.decode(next, state).greedyTokenID;
                const std::uint64_t growth = growthSince(mark);
                everyReset = everyReset && mark.reset;
                largestGrowth = std::max(largestGrowth, growth);
                const std::uint64_t atContext = estimateAt(1, length + d + 1);
                passes.push_back({{"tokens", 1},
                                  {"context", length + d + 1},
                                  {"measuredGrowthBytes", growth},
                                  {"estimateAtPassContextBytes", atContext},
                                  {"estimateAtPassContextOverMeasured", ratio(atContext, growth)},
                                  {"arrayPeakGrowthBytes", arrayGrowthSince(mark)},
                                  {"retainedBytes", retainedSince(mark)}});
            }
            turn["largestMeasuredGrowthBytes"] = largestGrowth;
            turn["estimateOverLargestMeasured"] = ratio(plan->passTransient.peakBytes(), largestGrowth);
            turn["passPriceOverLargestMeasured"] = ratio(price, largestGrowth);
            turn["passPriceNeverBelowMeasured"] = price >= largestGrowth;
            turn["estimateNeverBelowMeasured"] = plan->passTransient.peakBytes() >= largestGrowth;
            turn["markResetEveryPass"] = everyReset;
            turn["passes"] = passes;
            turns.push_back(turn);
        }
        nlohmann::ordered_json report;
        report["tool"] = "qwen4-pass-memory";
        report["cpu"] = tools::cpuName();
        report["loadAverage"] = loadAverage();
        report["model"] = folder;
        report["budgetBytes"] = budget;
        report["policy"] = nlohmann::json(policy);
        report["turns"] = turns;
        std::printf("%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qwen4-pass-memory: %s\n", error.what());
        return 1;
    }
    return 0;
}
