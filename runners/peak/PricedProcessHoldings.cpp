#include "runners/peak/PricedProcessHoldings.hpp"

#include <utility>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"

namespace corvane {

PricedProcessHoldings::PricedProcessHoldings(std::function<std::uint64_t()> readResidentBytes)
    : read_(std::move(readResidentBytes)) {}

std::uint64_t PricedProcessHoldings::pricedBytes() const {
    const std::lock_guard guard(lock_);
    if (!priced_) priced_ = steppedBytes(read_ ? read_() : 0);
    return *priced_;
}

std::uint64_t PricedProcessHoldings::pricedWithAllowanceBytes() const {
    return checkedAdd(pricedBytes(), growthAllowanceBytes).value_or(UINT64_MAX);
}

std::uint64_t PricedProcessHoldings::steppedBytes(std::uint64_t residentBytes) {
    const std::uint64_t step = growthAllowanceBytes;
    const std::uint64_t rounded = residentBytes / step * step;
    return rounded == residentBytes ? rounded : checkedAdd(rounded, step).value_or(UINT64_MAX);
}

std::uint64_t PricedProcessHoldings::currentResidentBytes() {
    const auto status = readProcessStatus();
    return status ? status->residentBytes.value_or(0) : 0;
}

}  // namespace corvane
