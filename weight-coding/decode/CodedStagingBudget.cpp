/*
 * Works out what a coded-read budget costs and offers two presets. The presets without an argument
 * pass the cached core count to the overloads that take one, and statedBytes adds up three checked
 * products.
 */
#include "weight-coding/decode/CodedStagingBudget.hpp"

#include "platform/device/CpuTopology.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {

std::uint64_t CodedStagingBudget::decodingContextBytes() { return corvane_zstd_dctx_size(); }

std::uint64_t CodedStagingBudget::decodeWorkerBytes() { return decodingContextBytes() + scratchBytes; }

std::int64_t CodedStagingBudget::performanceCores() {
    // A local static is initialised once even when threads race, so later calls reuse the first
    // count.
    static const std::int64_t cores = [] {
        const std::int64_t counted = CpuTopology::read().performanceCoresForWork();
        return counted > 0 ? counted : 1;
    }();
    return cores;
}

// Half the cores, rounded down but at least 1: 8 gives 4, 5 gives 2, 1 or less gives 1.
std::int64_t CodedStagingBudget::defaultDecodeWorkers(std::int64_t cores) { return cores > 1 ? cores / 2 : 1; }

CodedStagingBudget CodedStagingBudget::standard() { return standard(performanceCores()); }
CodedStagingBudget CodedStagingBudget::standard(std::int64_t cores) { return {4, 3, defaultDecodeWorkers(cores)}; }
CodedStagingBudget CodedStagingBudget::compact() { return compact(performanceCores()); }
CodedStagingBudget CodedStagingBudget::compact(std::int64_t cores) { return {2, 2, defaultDecodeWorkers(cores)}; }

std::optional<std::uint64_t> CodedStagingBudget::statedBytes() const {
    // Negative counts must go before the casts, which would turn -1 into 2^64 - 1.
    if (deterministicReads < 0 || expertReads < 0 || decodeWorkers < 0) return std::nullopt;
    const auto deterministic = checkedMultiply(static_cast<std::uint64_t>(deterministicReads), deterministicSlotBytes);
    const auto expert = checkedMultiply(static_cast<std::uint64_t>(expertReads), expertSlotBytes);
    const auto workers = checkedMultiply(static_cast<std::uint64_t>(decodeWorkers), decodeWorkerBytes());
    if (!deterministic || !expert || !workers) return std::nullopt;
    return checkedAdd(checkedAdd(*deterministic, *expert), *workers);
}

}  // namespace corvane
