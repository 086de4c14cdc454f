// What a process is priced as holding beside the runs it starts. What a process holds moves from
// one price to the next (heap kept by the allocator, thread stacks, pages faulted in, a window's
// views), so a price read straight from the resident size would admit a turn at some budget and
// refuse the same turn a moment later: a rerun at the least budget a refusal stated, or a window's
// send after its dial called the budget enough. A price therefore takes what the process holds
// with a growth margin, rounded up to a whole margin, and keeps that figure while the process stays
// under it, so every price of a turn (the one before a verification, a plan's, a dial's, the
// send's, the runner's admission) reads one figure while the process grows within the margin. Past
// the figure it follows the process up at once: a figure below what the process holds would admit
// a turn the budget cannot hold, so a process grown past its price is priced as it stands. It goes
// down only after a release of several margins. The owner of the process's runs states the
// margin, the growth it expects between two prices of one turn: one MiB where each price is taken
// right before its run (a terminal chat, a bench), sixteen where a window's dial prices a turn a
// while before its send.
// Whoever runs turns in a process owns one and hands it to everything that prices them; every
// figure behind one lock, so the dial's thread and a run's may price at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace corvane {

class PricedProcessHoldings {
public:
    // A process that prices each turn right before its run (a terminal chat, a bench).
    static constexpr std::uint64_t runMarginBytes = 1ull << 20;
    // A window, whose dial prices a turn a while before the send that runs it.
    static constexpr std::uint64_t windowMarginBytes = 16ull << 20;
    // A price is lowered only once the process holds this many margins less than it was priced with.
    static constexpr std::uint64_t releaseMargins = 8;

    // What the process holds now; absent when it cannot be read.
    using HeldBytes = std::function<std::optional<std::uint64_t>()>;

    // `marginBytes` above 0 (0 is taken as 1); `readHeldBytes` reads what the process holds for
    // priceNow (the process's own resident bytes with swap by default).
    explicit PricedProcessHoldings(std::uint64_t marginBytes = runMarginBytes, HeldBytes readHeldBytes = heldBytesNow);
    PricedProcessHoldings(const PricedProcessHoldings&) = delete;
    PricedProcessHoldings& operator=(const PricedProcessHoldings&) = delete;

    std::uint64_t marginBytes() const { return margin_; }

    // The holdings to price a run with when the process holds `heldBytes` and expects to come to
    // hold `expectedGrowthBytes` more before the run begins (what a verification and an admission
    // add, for a price taken before them). Saturating.
    std::uint64_t price(std::uint64_t heldBytes, std::uint64_t expectedGrowthBytes = 0);
    // price() of what the process holds now; absent when it cannot be read (nothing is priced then).
    std::optional<std::uint64_t> priceNow(std::uint64_t expectedGrowthBytes = 0);
    // The last figure priced with; absent before the first price.
    std::optional<std::uint64_t> current() const;

    // The figure a first price takes for `heldBytes` with `marginBytes`: the margin added, rounded
    // up to a whole margin; saturating.
    static std::uint64_t firstPrice(std::uint64_t heldBytes, std::uint64_t marginBytes);
    // The process's resident bytes with swap now; absent when its status cannot be read.
    static std::optional<std::uint64_t> heldBytesNow();

private:
    const std::uint64_t margin_;
    const HeldBytes read_;
    mutable std::mutex lock_;
    std::optional<std::uint64_t> priced_;
};

}  // namespace corvane
