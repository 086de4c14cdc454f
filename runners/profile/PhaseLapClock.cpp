// Laps, bookings and forced evaluations of a decode profile's phases.
#include "runners/profile/PhaseLapClock.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "runs/memory/ByteArithmetic.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

using bytes::saturatingAdd;

PhaseLapClock::PhaseLapClock(std::span<const std::string_view> phases, bool forced, Clock clock)
    : phases_(phases),
      forced_(forced),
      clock_(clock ? std::move(clock) : Clock(&MonotonicClock::nowNanoseconds)),
      nanoseconds_(phases.size(), 0) {}

std::optional<std::size_t> PhaseLapClock::phaseIndex(std::string_view name) const {
    const auto found = std::find(phases_.begin(), phases_.end(), name);
    if (found == phases_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - phases_.begin());
}

void PhaseLapClock::open() {
    active_ = true;
    // Time booked after the previous pass's last mark must not be deducted from this pass's first
    // lap.
    carved_ = 0;
    start_ = clock_();
    last_ = start_;
}

void PhaseLapClock::evaluate(const std::vector<tensor::array>& arrays) {
    if (!forced_ || arrays.empty()) return;
    tensor::eval(arrays);
    // The count stops at its maximum, as signed overflow would be undefined.
    if (forcedSyncs_ < std::numeric_limits<std::int64_t>::max()) ++forcedSyncs_;
}

void PhaseLapClock::mark(std::size_t phase, const std::vector<tensor::array>& arrays) {
    if (!active_) return;
    evaluate(arrays);
    // Read after the evaluation, so that forced work falls inside this phase's lap.
    const std::uint64_t now = clock_();
    const std::uint64_t elapsed = now - last_;
    auto& slot = nanoseconds_.at(phase);
    // A lap of 100 ns with 30 booked elsewhere adds 70. If 120 were booked, the unsigned
    // difference would wrap, so the lap adds nothing and the excess is dropped.
    if (elapsed >= carved_) slot = saturatingAdd(slot, elapsed - carved_);
    carved_ = 0;
    last_ = now;
}

void PhaseLapClock::mark(std::size_t phase, const Arrays& arrays) {
    if (!active_) return;
    mark(phase, forced_ && arrays ? arrays() : std::vector<tensor::array>{});
}

void PhaseLapClock::book(std::size_t phase, std::uint64_t nanoseconds) {
    if (!active_) return;
    // An index outside the phase list throws std::out_of_range, here as in mark().
    auto& slot = nanoseconds_.at(phase);
    slot = saturatingAdd(slot, nanoseconds);
    carved_ = saturatingAdd(carved_, nanoseconds);
}

std::map<std::string, double> PhaseLapClock::phaseSeconds(double divisor) const {
    std::map<std::string, double> seconds;
    for (std::size_t i = 0; i < phases_.size(); ++i) {
        // A total of 3,000,000,000 ns with a divisor of 2 gives 1.5 seconds.
        seconds.emplace(phases_[i], static_cast<double>(nanoseconds_[i]) / 1e9 / divisor);
    }
    return seconds;
}

// An open pass stays open with its last mark and booked time, so the next mark still charges the
// whole lap since then.
void PhaseLapClock::clear() {
    std::fill(nanoseconds_.begin(), nanoseconds_.end(), 0);
    forcedSyncs_ = 0;
}

}  // namespace corvane
