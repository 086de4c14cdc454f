/*
 * Keeps running totals for the expert phase and finds each layer's share by difference.
 * gatherBegins copies the counters, the calls during the gather raise them, and gatherEnds adds
 * the growth to the layer's split. There is a single snapshot, so gathers cannot nest and each
 * gatherEnds needs its own gatherBegins before it. submittedAhead writes to the totals and the
 * split directly, so it belongs outside a gather; inside one, its time would be counted twice.
 */
#include "kimi-k3/experts/phase/ExpertPhaseAccount.hpp"

#include <algorithm>
#include <limits>

#include "experts/common/StickyByteCounters.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t maxI64 = std::numeric_limits<std::int64_t>::max();

// checkedAdd yields no value on overflow, so a full counter stays at maxI64.
void countOne(std::int64_t& counter) { counter = checkedAdd(counter, std::int64_t{1}).value_or(maxI64); }

}  // namespace

ExpertPhaseAccount::ExpertPhaseAccount(std::function<void(std::uint64_t bytes)> usedReadBytes)
    : usedReadBytes_(std::move(usedReadBytes)) {}

// All time sums share one flag: once set, it tells that some time is unreliable, not which one.
void ExpertPhaseAccount::addTime(std::uint64_t& sum, std::uint64_t nanoseconds) {
    stickyBytes::add(sum, nanoseconds, timingAccountingOverflowed_);
}

// The map sorts by layer, so layerOrder_ separately records first use: layers 7 then 3 are
// reported as 7, 3. References into a std::map survive later insertions.
ExpertPhaseMetrics::LayerSplit& ExpertPhaseAccount::layerSplit(std::int64_t layer) {
    auto [found, inserted] = layerSplits_.try_emplace(layer);
    if (inserted) {
        found->second.layer = layer;
        layerOrder_.push_back(layer);
    }
    return found->second;
}

void ExpertPhaseAccount::gatherBegins(std::int64_t /*layer*/) {
    countOne(gatherCount_);
    // The values are matched to GatherStart's fields by position, so both lists must keep the same
    // order.
    gatherStart_ = {MonotonicClock::nowNanoseconds(),
                    ioWaitNanoseconds_,
                    gatherComputeNanoseconds_,
                    dispatchCount_,
                    readCount_,
                    bytesRequested_,
                    byteAccountingOverflowed_};
}

void ExpertPhaseAccount::gatherEnds(std::int64_t layer) {
    // The call's elapsed time goes to the phase total, the growth of every counter to the layer's split.
    const GatherStart& start = gatherStart_;
    ExpertPhaseMetrics::LayerSplit& split = layerSplit(layer);
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    addTime(phaseNanoseconds_, now - start.startNanoseconds);
    // Gives the growth in seconds: 2,000,000,000 to 3,500,000,000 is 1.5. The values are unsigned,
    // so a counter that went back would wrap to a huge time; it counts as 0 and raises the flag
    // instead.
    const auto grown = [&](std::uint64_t before, std::uint64_t after) -> double {
        if (after < before) {
            timingAccountingOverflowed_ = true;
            return 0;
        }
        return static_cast<double>(after - before) / 1e9;
    };
    split.phaseSeconds += grown(start.startNanoseconds, now);
    split.ioWaitSeconds += grown(start.ioWaitNanoseconds, ioWaitNanoseconds_);
    split.gatherComputeSeconds += grown(start.gatherComputeNanoseconds, gatherComputeNanoseconds_);
    split.dispatchCount =
        checkedAdd(split.dispatchCount, std::max<std::int64_t>(0, dispatchCount_ - start.dispatchCount))
            .value_or(maxI64);
    split.readCount =
        checkedAdd(split.readCount, std::max<std::int64_t>(0, readCount_ - start.readCount)).value_or(maxI64);
    // Tested before subtracting, for the same reason; no total then means the sum cannot be given.
    const bool wentBack = bytesRequested_ < start.bytesRequested;
    const auto total =
        wentBack ? std::nullopt : checkedAdd(split.bytesRequested, bytesRequested_ - start.bytesRequested);
    // Once the byte totals have overflowed, growth can no longer be told from them. The flag is
    // never cleared, so from then on each gather sets its layer's split to the maximum.
    if (start.byteAccountingOverflowed || byteAccountingOverflowed_ || !total) {
        split.bytesRequested = maxU64;
        byteAccountingOverflowed_ = true;
    } else {
        split.bytesRequested = *total;
    }
}

// Bytes count as requested when the reads are taken, and as read only in readUsed. If three reads
// of 100 bytes are taken and two are used, the account shows 300 requested and 200 read.
void ExpertPhaseAccount::readsTaken(const std::vector<ReadTicket>& tickets) {
    for (const ReadTicket& ticket : tickets) {
        countOne(readCount_);
        stickyBytes::add(bytesRequested_, ticket.request().length, byteAccountingOverflowed_);
    }
}

void ExpertPhaseAccount::waited(std::uint64_t nanoseconds) { addTime(ioWaitNanoseconds_, nanoseconds); }

// Reads may overlap, so the summed device time can exceed the elapsed time: two reads that both
// run from 0 to 4 ms add 8 ms. A read whose end is not after its start adds no time, but its bytes
// still count.
void ExpertPhaseAccount::readUsed(const ReadTicket& ticket) {
    const ReadTicket::Times times = ticket.times();
    if (times.ended > times.started) addTime(fetchBusyNanoseconds_, times.ended - times.started);
    stickyBytes::add(bytesRead_, ticket.request().length, byteAccountingOverflowed_);
    if (usedReadBytes_) usedReadBytes_(ticket.request().length);
}

// A failed computation counts as a dispatch and adds its time just as a successful one does.
void ExpertPhaseAccount::computed(std::uint64_t nanoseconds, bool /*succeeded*/) {
    countOne(dispatchCount_);
    addTime(gatherComputeNanoseconds_, nanoseconds);
}

void ExpertPhaseAccount::readFailed() { countOne(readErrorCount_); }

// Added to phase and wait alike, so that the wait stays a part of the phase; no gather is counted.
// 2,000,000 ns adds 0.002 s to each.
void ExpertPhaseAccount::submittedAhead(std::int64_t layer, std::uint64_t nanoseconds) {
    addTime(phaseNanoseconds_, nanoseconds);
    addTime(ioWaitNanoseconds_, nanoseconds);
    ExpertPhaseMetrics::LayerSplit& split = layerSplit(layer);
    split.phaseSeconds += static_cast<double>(nanoseconds) / 1e9;
    split.ioWaitSeconds += static_cast<double>(nanoseconds) / 1e9;
}

ExpertPhaseAccount::Times ExpertPhaseAccount::times() const noexcept {
    return {static_cast<double>(phaseNanoseconds_) / 1e9, static_cast<double>(ioWaitNanoseconds_) / 1e9,
            static_cast<double>(gatherComputeNanoseconds_) / 1e9, timingAccountingOverflowed_};
}

// The plain fields are overwritten but the layer splits are appended, so the metrics passed in
// should start with an empty perLayer; filling the same object twice would list the layers twice.
void ExpertPhaseAccount::fill(ExpertPhaseMetrics& m) const {
    m.gatherCallCount = gatherCount_;
    m.dispatchCount = dispatchCount_;
    m.expertReadCount = readCount_;
    m.expertBytesRequested = bytesRequested_;
    m.expertBytesRead = bytesRead_;
    m.byteAccountingOverflowed = byteAccountingOverflowed_;
    m.readErrorCount = readErrorCount_;
    const Times t = times();
    m.phaseSeconds = t.phaseSeconds;
    m.ioWaitSeconds = t.ioWaitSeconds;
    m.gatherComputeSeconds = t.gatherComputeSeconds;
    m.timingAccountingOverflowed = t.overflowed;
    m.fetchBusySeconds = static_cast<double>(fetchBusyNanoseconds_) / 1e9;
    for (const std::int64_t layer : layerOrder_) {
        if (const auto found = layerSplits_.find(layer); found != layerSplits_.end())
            m.perLayer.push_back(found->second);
    }
}

}  // namespace corvane
