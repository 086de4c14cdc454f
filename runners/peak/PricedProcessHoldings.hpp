// What a process is priced as holding beside the runs it starts: its resident size the first time
// a turn is priced, counted in whole steps of a growth allowance, and fixed from then on. Every
// price of the process's turns (the dial's, the send's, the runner's admission of the plan) reads
// the same figure, so a budget one of them calls enough is enough for the others however the
// process's resident size moves between them; the allowance covers what the process may hold
// beyond its first figure.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace corvane {

class PricedProcessHoldings {
public:
    // What the process may grow by beyond the figure it was first priced at.
    static constexpr std::uint64_t growthAllowanceBytes = 16ull << 20;

    // Reads the resident size with `readResidentBytes` when first asked (the process's own by default).
    explicit PricedProcessHoldings(std::function<std::uint64_t()> readResidentBytes = currentResidentBytes);

    // The first resident size read, in whole steps of the allowance; the same figure at every call.
    std::uint64_t pricedBytes() const;
    // pricedBytes plus the allowance, saturating: what a turn's price counts the process as holding.
    std::uint64_t pricedWithAllowanceBytes() const;

    // `residentBytes` rounded up to a whole number of allowances, saturating.
    static std::uint64_t steppedBytes(std::uint64_t residentBytes);
    // The process's resident set now, 0 when it cannot be read.
    static std::uint64_t currentResidentBytes();

private:
    std::function<std::uint64_t()> read_;
    mutable std::mutex lock_;
    mutable std::optional<std::uint64_t> priced_;
};

}  // namespace corvane
