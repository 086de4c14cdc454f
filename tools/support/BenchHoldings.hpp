// What a decode bench prices its process as holding, run after run. The first run leaves the process
// holding more than it held at that run's entry (its worker threads' stacks and heaps, the read
// pipeline's rings and what the kernels set up once), a few MiB, and a little more each run after;
// priced with the one-MiB margin of a terminal chat, each run after the first was priced higher and a
// budget admitted for the first run was refused for the second. The bench's price takes a margin
// that holds that growth, so every run of one bench is priced at one figure and a budget admitted
// once is admitted for each run.
#pragma once

#include <cstdint>
#include <memory>

#include "runners/peak/PricedProcessHoldings.hpp"

namespace corvane::tools {

// Above what a first run and the runs after it leave in a bench's process (about 6 MiB measured over
// the generated chat presets).
inline constexpr std::uint64_t benchHoldingsMarginBytes = 8ull << 20;

// The holdings every run of one bench, and its pre-check, price with.
inline std::shared_ptr<PricedProcessHoldings> benchHoldings() {
    return std::make_shared<PricedProcessHoldings>(benchHoldingsMarginBytes);
}

}  // namespace corvane::tools
