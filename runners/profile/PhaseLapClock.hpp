// The lap clock of a decode profile: a pass (or token) opened at its start, the end of each of a
// fixed list of named phases marked as the pass runs (the lap since the previous mark goes to that phase,
// less the time booked into phases in between by components that measure their own), and under a
// forced profile a phase's arrays evaluated at its mark so their work counts inside it. The phase
// totals and the forced evaluations add up over passes until cleared; times saturate rather than
// wrap. One thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

class PhaseLapClock {
public:
    // Nanoseconds of a monotonic clock.
    using Clock = std::function<std::uint64_t()>;
    // The arrays a phase produced, built only when the profile is forced.
    using Arrays = std::function<std::vector<tensor::array>()>;

    // One total, 0, for each of `phases` (names that outlive the clock; a phase is its index in
    // them); `clock` defaults to the system's monotonic clock.
    PhaseLapClock(std::span<const std::string_view> phases, bool forced, Clock clock = {});

    std::span<const std::string_view> phases() const noexcept { return phases_; }
    // The index of the phase of that name; nothing for an unknown name.
    std::optional<std::size_t> phaseIndex(std::string_view name) const;

    bool forced() const noexcept { return forced_; }
    // Whether a pass is open: marks and bookings do nothing otherwise.
    bool active() const noexcept { return active_; }

    // Opens a pass: one clock reading is its start and its last mark; nothing is booked yet.
    void open();
    // Closes the lap since the last mark into `phase`, less what `book` moved out of it; under
    // forced first evaluates `arrays` when there are any, counting one forced evaluation.
    void mark(std::size_t phase, const std::vector<tensor::array>& arrays = {});
    // The same, `arrays` called only under forced.
    void mark(std::size_t phase, const Arrays& arrays);
    // Books an interval measured elsewhere into `phase`; the next mark leaves it out.
    void book(std::size_t phase, std::uint64_t nanoseconds);
    // Ends the pass: later marks and bookings do nothing.
    void close() noexcept { active_ = false; }
    // Zeroes the phase totals and the forced evaluations.
    void clear();

    // A reading of the clock.
    std::uint64_t now() const { return clock_(); }
    // The open pass's start and last mark.
    std::uint64_t start() const noexcept { return start_; }
    std::uint64_t last() const noexcept { return last_; }
    const std::vector<std::uint64_t>& nanoseconds() const noexcept { return nanoseconds_; }
    std::int64_t forcedSyncs() const noexcept { return forcedSyncs_; }
    // Each phase's name -> its total in seconds, divided by `divisor`.
    std::map<std::string, double> phaseSeconds(double divisor = 1) const;

private:
    void evaluate(const std::vector<tensor::array>& arrays);

    std::span<const std::string_view> phases_;
    bool forced_;
    Clock clock_;
    std::vector<std::uint64_t> nanoseconds_;
    std::uint64_t carved_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t last_ = 0;
    bool active_ = false;
    std::int64_t forcedSyncs_ = 0;
};

}  // namespace corvane
