/*
 * Accumulates, under one mutex, how long reads were in flight, how long they ran while the
 * computing thread was not waiting, and how long it waited. Each start or end first calls advance,
 * which credits the time since the last change to the state that held during it, and only then
 * changes its counter. Queries advance the same way, so they also settle the stretch still open.
 */
#include "storage/pipeline/ReadActivityMeter.hpp"

#include <algorithm>

#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

// The callers read the clock before they take the lock, so two threads may reach advance out of
// time order.
std::uint64_t orNow(std::uint64_t nanoseconds) {
    return nanoseconds != 0 ? nanoseconds : MonotonicClock::nowNanoseconds();
}

double seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

}  // namespace

ReadActivityMeter::Totals ReadActivityMeter::Totals::operator-(const Totals& before) const {
    return {std::max(0.0, readBusySeconds - before.readBusySeconds),
            std::max(0.0, overlapSeconds - before.overlapSeconds), std::max(0.0, waitSeconds - before.waitSeconds),
            std::max<std::int64_t>(0, readCount - before.readCount)};
}

void ReadActivityMeter::advance(std::uint64_t now) const {
    // A clock passed by a caller may trail the last change a little: nothing is added then.
    const std::uint64_t stretch = now > lastChange_ && lastChange_ != 0 ? now - lastChange_ : 0;
    // The mark never goes back: first events at 100, 90 and 120 add stretches of 0, 0 and 20.
    lastChange_ = std::max(lastChange_, now);
    if (inFlight_ > 0) {
        busyNanoseconds_ += stretch;
        // Two reads in flight for 3 s add 3 s to the busy time and 6 read-seconds here.
        inFlightNanoseconds_ += stretch * static_cast<std::uint64_t>(inFlight_);
        if (waiting_ == 0) overlapNanoseconds_ += stretch;
    }
    if (waiting_ > 0) waitNanoseconds_ += stretch;
}

void ReadActivityMeter::readStarted(std::uint64_t nowNanoseconds) {
    const std::uint64_t now = orNow(nowNanoseconds);
    std::lock_guard guard(lock_);
    advance(now);
    ++inFlight_;
}

void ReadActivityMeter::readEnded(std::uint64_t nowNanoseconds) {
    const std::uint64_t now = orNow(nowNanoseconds);
    std::lock_guard guard(lock_);
    advance(now);
    if (inFlight_ > 0) --inFlight_;
    ++readCount_;
}

void ReadActivityMeter::waitStarted(std::uint64_t nowNanoseconds) {
    const std::uint64_t now = orNow(nowNanoseconds);
    std::lock_guard guard(lock_);
    advance(now);
    ++waiting_;
}

void ReadActivityMeter::waitEnded(std::uint64_t nowNanoseconds) {
    const std::uint64_t now = orNow(nowNanoseconds);
    std::lock_guard guard(lock_);
    advance(now);
    if (waiting_ > 0) --waiting_;
}

ReadActivityMeter::Totals ReadActivityMeter::totals(std::uint64_t nowNanoseconds) const {
    const std::uint64_t now = orNow(nowNanoseconds);
    std::lock_guard guard(lock_);
    advance(now);
    return {seconds(busyNanoseconds_), seconds(overlapNanoseconds_), seconds(waitNanoseconds_), readCount_};
}

double ReadActivityMeter::inFlightSeconds(std::uint64_t nowNanoseconds) const {
    const std::uint64_t now = orNow(nowNanoseconds);
    std::lock_guard guard(lock_);
    advance(now);
    return seconds(inFlightNanoseconds_);
}

std::int64_t ReadActivityMeter::readsInFlight() const {
    std::lock_guard guard(lock_);
    return inFlight_;
}

}  // namespace corvane
