/*
 * Turns the JSON form of an expert phase account back into its structs through a StrictReader.
 * readExpertPhaseMetrics reads the totals, then hands each element of perLayer to
 * readExpertLayerSplit and the optional uncachedReads object to readUncachedRoutes. The from_json
 * overloads wrap the two public readers so that the JSON library's own conversions use the same
 * strict rules.
 */
#include "kimi-k3/experts/testing/ExpertPhaseMetricsReading.hpp"

#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

// The routes as written under "uncachedReads" (every key required). Throws StrictReadError.
UncachedReadRoutes readUncachedRoutes(const StrictReader& o) {
    // Counts are read as signed and byte totals as unsigned, as in the readers below; the two must
    // stay matched to the field types.
    UncachedReadRoutes r;
    r.directReadCount = o.int64("directReadCount");
    r.directBytes = o.uint64("directBytes");
    r.cacheDroppedReadCount = o.int64("cacheDroppedReadCount");
    r.cacheDroppedBytes = o.uint64("cacheDroppedBytes");
    return r;
}

}  // namespace

ExpertPhaseMetrics::LayerSplit readExpertLayerSplit(const StrictReader& o) {
    ExpertPhaseMetrics::LayerSplit s;
    s.layer = o.int64("layer");
    s.phaseSeconds = o.number("phaseSeconds");
    s.ioWaitSeconds = o.number("ioWaitSeconds");
    s.gatherComputeSeconds = o.number("gatherComputeSeconds");
    s.dispatchCount = o.int64("dispatchCount");
    s.readCount = o.int64("readCount");
    s.bytesRequested = o.uint64("bytesRequested");
    return s;
}

// Key names equal the field names, so renaming a key on the writing side makes this reader throw
// rather than leave a field at its default.
ExpertPhaseMetrics readExpertPhaseMetrics(const StrictReader& o) {
    ExpertPhaseMetrics m;
    m.granularity = o.string("granularity");
    m.queueDepth = o.int64("queueDepth");
    m.readAhead = o.int64("readAhead");
    m.expertsPerDispatch = o.int64("expertsPerDispatch");
    m.prefetchExpertsAhead = o.int64("prefetchExpertsAhead");
    m.poolSlotCount = o.int64("poolSlotCount");
    m.poolSlotBytes = o.int64("poolSlotBytes");
    m.poolBudgetBytes = o.int64("poolBudgetBytes");
    m.gatherCallCount = o.int64("gatherCallCount");
    m.dispatchCount = o.int64("dispatchCount");
    m.expertReadCount = o.int64("expertReadCount");
    m.expertBytesRequested = o.uint64("expertBytesRequested");
    m.expertBytesRead = o.uint64("expertBytesRead");
    // An absent flag reads as false, which lets an account without the key pass on to the byte
    // checks as one that did not overflow.
    m.byteAccountingOverflowed = o.optionalBoolean("byteAccountingOverflowed").value_or(false);
    m.readErrorCount = o.int64("readErrorCount");
    m.phaseSeconds = o.number("phaseSeconds");
    m.ioWaitSeconds = o.number("ioWaitSeconds");
    m.gatherComputeSeconds = o.number("gatherComputeSeconds");
    m.timingAccountingOverflowed = o.optionalBoolean("timingAccountingOverflowed").value_or(false);
    m.fetchBusySeconds = o.number("fetchBusySeconds");
    m.backpressureStallSeconds = o.number("backpressureStallSeconds");
    m.backpressureStallCount = o.int64("backpressureStallCount");
    m.poolPeakInUseSlots = o.int64("poolPeakInUseSlots");
    m.poolPeakInUseBytes = o.int64("poolPeakInUseBytes");
    m.poolFaults = o.stringArray("poolFaults");
    for (const auto& element : o.member("perLayer").elements()) m.perLayer.push_back(readExpertLayerSplit(element));
    // A missing object leaves uncachedReads as the struct's default sets it. Once the object is
    // there, all four of its keys are needed.
    if (const auto routes = o.optionalMember("uncachedReads")) {
        m.uncachedReads = readUncachedRoutes(*routes);
    }
    return m;
}

// The account is read in full before the assignment, so a read that throws leaves the target as it
// was. The overload below works the same way.
void from_json(const nlohmann::json& json, ExpertPhaseMetrics& metrics) {
    metrics = readExpertPhaseMetrics(StrictReader(json));
}
void from_json(const nlohmann::json& json, ExpertPhaseMetrics::LayerSplit& split) {
    split = readExpertLayerSplit(StrictReader(json));
}

}  // namespace corvane
