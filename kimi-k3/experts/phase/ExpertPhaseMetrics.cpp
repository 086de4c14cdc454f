/*
 * Turns a snapshot of the expert phase into a JSON object or a one-line text, working out shares,
 * rates and concurrency from the stored sums at the moment they are asked for. No derived value is
 * stored, so both forms follow what the fields hold at the time of the call. JSON encoding runs
 * through metricsJson, which nests one splitJson object per layer, and the public to_json
 * overloads only forward to these two. Divisions by a time go through ratio, so a phase without
 * waits reads as 0 and not as an infinity that the JSON form would refuse.
 */
#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"

#include "experts/common/SummaryText.hpp"
#include "platform/text/NumberText.hpp"
#include "runs/common/FiniteJSON.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

// The comparison is also false for a NaN or negative denominator, so these give 0 just as zero
// does. A NaN numerator over a positive denominator still comes through.
double ratio(double numerator, double denominator) { return denominator > 0 ? numerator / denominator : 0; }

std::string count(std::int64_t value) { return summaryText::decimal(value); }

// "O_DIRECT", "POSIX_FADV_DONTNEED", "O_DIRECT + POSIX_FADV_DONTNEED", or "none" without reads:
// the routes uncached reads actually took.
std::string uncachedPathName(const UncachedReadRoutes& routes) {
    // The read counts alone decide the name; the byte counts play no part.
    const bool direct = routes.directReadCount > 0;
    const bool dropped = routes.cacheDroppedReadCount > 0;
    if (direct && dropped) return "O_DIRECT + POSIX_FADV_DONTNEED";
    if (direct) return "O_DIRECT";
    if (dropped) return "POSIX_FADV_DONTNEED";
    return "none";
}

nlohmann::json splitJson(const ExpertPhaseMetrics::LayerSplit& s) {
    nlohmann::json json = nlohmann::json::object();
    json["layer"] = s.layer;
    json["phaseSeconds"] = finiteNumber("phaseSeconds", s.phaseSeconds);
    json["ioWaitSeconds"] = finiteNumber("ioWaitSeconds", s.ioWaitSeconds);
    json["gatherComputeSeconds"] = finiteNumber("gatherComputeSeconds", s.gatherComputeSeconds);
    json["dispatchCount"] = s.dispatchCount;
    json["readCount"] = s.readCount;
    json["bytesRequested"] = s.bytesRequested;
    return json;
}

// Builds a fresh object and returns it whole, so a time refused midway throws before to_json has
// assigned anything to the caller's json.
nlohmann::json metricsJson(const ExpertPhaseMetrics& m) {
    nlohmann::json json = nlohmann::json::object();
    json["granularity"] = m.granularity;
    json["queueDepth"] = m.queueDepth;
    json["readAhead"] = m.readAhead;
    json["expertsPerDispatch"] = m.expertsPerDispatch;
    json["prefetchExpertsAhead"] = m.prefetchExpertsAhead;
    json["poolSlotCount"] = m.poolSlotCount;
    json["poolSlotBytes"] = m.poolSlotBytes;
    json["poolBudgetBytes"] = m.poolBudgetBytes;
    json["gatherCallCount"] = m.gatherCallCount;
    json["dispatchCount"] = m.dispatchCount;
    json["expertReadCount"] = m.expertReadCount;
    json["expertBytesRequested"] = m.expertBytesRequested;
    json["expertBytesRead"] = m.expertBytesRead;
    json["byteAccountingOverflowed"] = m.byteAccountingOverflowed;
    json["readErrorCount"] = m.readErrorCount;
    json["phaseSeconds"] = finiteNumber("phaseSeconds", m.phaseSeconds);
    json["ioWaitSeconds"] = finiteNumber("ioWaitSeconds", m.ioWaitSeconds);
    json["gatherComputeSeconds"] = finiteNumber("gatherComputeSeconds", m.gatherComputeSeconds);
    json["timingAccountingOverflowed"] = m.timingAccountingOverflowed;
    json["fetchBusySeconds"] = finiteNumber("fetchBusySeconds", m.fetchBusySeconds);
    json["backpressureStallSeconds"] = finiteNumber("backpressureStallSeconds", m.backpressureStallSeconds);
    json["backpressureStallCount"] = m.backpressureStallCount;
    json["poolPeakInUseSlots"] = m.poolPeakInUseSlots;
    json["poolPeakInUseBytes"] = m.poolPeakInUseBytes;
    json["poolFaults"] = m.poolFaults;
    // Made an array before the loop, so an account without layers writes [] and not null.
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& split : m.perLayer) layers.push_back(splitJson(split));
    json["perLayer"] = std::move(layers);
    json["unattributedSeconds"] = finiteNumber("unattributedSeconds", m.unattributedSeconds());
    json["ioWaitFraction"] = finiteNumber("ioWaitFraction", m.ioWaitFraction());
    json["gatherComputeFraction"] = finiteNumber("gatherComputeFraction", m.gatherComputeFraction());
    json["fetchConcurrency"] = finiteNumber("fetchConcurrency", m.fetchConcurrency());
    json["ioWaitBytesPerSecond"] = finiteNumber("ioWaitBytesPerSecond", m.ioWaitBytesPerSecond());
    json["poolOccupancyFraction"] = finiteNumber("poolOccupancyFraction", m.poolOccupancyFraction());
    // Both keys depend on the optional alone. An account that tracks routes but has made no reads
    // still writes them, with zero counts and the path "none", which keeps it apart from one that
    // tracks no routes.
    if (m.uncachedReads) {
        json["uncachedReads"] = nlohmann::json(*m.uncachedReads);
        json["uncachedReadPath"] = uncachedPathName(*m.uncachedReads);
    }
    return json;
}

}  // namespace

// Any value other than perTile gets the per-expert text.
std::string_view expertReadGranularityText(ExpertFetchGranularity granularity) {
    return granularity == ExpertFetchGranularity::perTile ? "per-tile" : "per-expert-contiguous";
}

// A 1.0 s phase with 0.7 s of waits and 0.4 s of gathers gives -0.1, so callers must be ready for
// a negative remainder.
double ExpertPhaseMetrics::unattributedSeconds() const { return phaseSeconds - ioWaitSeconds - gatherComputeSeconds; }
double ExpertPhaseMetrics::ioWaitFraction() const { return ratio(ioWaitSeconds, phaseSeconds); }
double ExpertPhaseMetrics::gatherComputeFraction() const { return ratio(gatherComputeSeconds, phaseSeconds); }
// Fetch time summed over reads, per second waited: 6 s of fetching against 2 s of waiting gives 3.
double ExpertPhaseMetrics::fetchConcurrency() const { return ratio(fetchBusySeconds, ioWaitSeconds); }
// Divides by the waiting time, not the phase: 3,000,000,000 bytes with 2 s waited in a 10 s phase
// gives 1.5 billion per second, not 0.3 billion.
double ExpertPhaseMetrics::ioWaitBytesPerSecond() const {
    return ratio(static_cast<double>(expertBytesRead), ioWaitSeconds);
}
double ExpertPhaseMetrics::poolOccupancyFraction() const {
    return poolSlotCount >= 1 ? static_cast<double>(poolPeakInUseSlots) / static_cast<double>(poolSlotCount) : 0;
}

std::string ExpertPhaseMetrics::summaryLine() const {
    std::string line = "[expert] ";
    line += fixedText(phaseSeconds, 1) + " s phase = ";
    // Each percentage is rounded on its own and the "other" part gets none, so the two shown need
    // not add up to 100.
    line += fixedText(ioWaitSeconds, 1) + " s ioWait (" + fixedText(ratio(ioWaitSeconds, phaseSeconds) * 100, 0);
    line += "%) + " + fixedText(gatherComputeSeconds, 1) + " s gather (";
    line += fixedText(ratio(gatherComputeSeconds, phaseSeconds) * 100, 0) + "%) + ";
    line += fixedText(unattributedSeconds(), 1) + " s other; ";
    line += count(dispatchCount) + " dispatches, " + count(expertReadCount) + " reads, ";
    line += ByteSize::format(expertBytesRead) + " read at ";
    // This is a decimal billion, while ByteSize::format writes binary units such as MiB, so the
    // size and the rate in this line differ in unit base.
    line += fixedText(ratio(static_cast<double>(expertBytesRead), ioWaitSeconds) / 1'000'000'000.0, 2);
    line += " GB/s waited; fetch busy " + fixedText(fetchBusySeconds, 1) + " s (";
    line += fixedText(fetchConcurrency(), 2) + "x), backpressure " + fixedText(backpressureStallSeconds, 1);
    line += " s over " + count(backpressureStallCount) + " stalls; pool " + count(poolPeakInUseSlots) + "/";
    // The cast needs a budget of at least 0, as a negative one would wrap to a huge size.
    line += count(poolSlotCount) + " slots (" + ByteSize::format(static_cast<std::uint64_t>(poolBudgetBytes)) + ")";
    return line;
}

void to_json(nlohmann::json& json, const ExpertPhaseMetrics& metrics) { json = metricsJson(metrics); }
void to_json(nlohmann::json& json, const ExpertPhaseMetrics::LayerSplit& split) { json = splitJson(split); }

}  // namespace corvane
