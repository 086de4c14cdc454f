// Building the expert stream engine's report from its counters, pools and reader caches.
#include <chrono>
#include <limits>
#include <thread>

#include "kimi-k3/experts/stream/ExpertStreamEngine.hpp"
#include "platform/json/DateText.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ThermalState.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

// A pool is at rest when no slot is being filled, waiting to be taken or leased out. Free and
// cached slots do not count against it: 6 free and 2 cached is settled, while 1 leased is not.
bool settled(const SlotCensus& census) { return census.filling == 0 && census.ready == 0 && census.leased == 0; }

// Gives 0 for a zero, negative or NaN denominator. A run of zero seconds thus reports 0, not an
// infinity that the JSON encoder would refuse.
double ratioExpertStreamReport(double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : 0;
}

// Joins two separate counts of one stream: the engine's tally of bytes asked for and the reader
// cache's totals of bytes delivered. Because they are counted apart, byteAccountingBalances can
// compare them; saturation on either side marks the result as overflowed.
ExpertStreamMetrics::StreamIO streamIO(std::uint64_t requested, bool engineOverflowed, const ReaderCacheTotals& totals,
                                       std::int64_t tokens, double wallSeconds) {
    ExpertStreamMetrics::StreamIO s;
    s.bytesRequested = requested;
    s.bytesRead = totals.bytesRead;
    s.byteAccountingOverflowed = engineOverflowed || totals.byteCountOverflowed;
    s.readCount = totals.readCount;
    s.shortReadCount = totals.shortReadCount;
    s.errorCount = totals.errorCount;
    s.firstError = totals.firstError;
    s.latency = LatencyStatistics::summarize(totals.latencySamples);
    s.bytesPerToken = tokens >= 1 ? static_cast<double>(s.bytesRead) / static_cast<double>(tokens) : 0;
    // Megabytes are decimal: 1,500,000,000 bytes in 3 seconds is 500,000,000 bytes per second,
    // reported as 500.
    s.throughputMBPerSecond = ratioExpertStreamReport(static_cast<double>(s.bytesRead), wallSeconds) / 1'000'000.0;
    return s;
}

// Twelve lowercase hex digits of the source revision; zeros (with a note) for a build made outside
// a git checkout, and a note for a build from a modified tree.
std::string reportRevision(std::vector<std::string>& notes) {
    const std::string revision(BuildInfo::gitRevision());
    // The search returns the position of the first character that is not lowercase hex, or npos,
    // which is also at least 12. "0123456789ab-dirty" stops at 12 and passes; "unknown" is too
    // short and fails.
    const bool hex = revision.size() >= 12 && revision.find_first_not_of("0123456789abcdef") >= 12;
    if (!hex) {
        notes.emplace_back("built outside a git checkout: gitRevision 000000000000 names no source revision");
        return "000000000000";
    }
    if (revision.size() > 12) notes.push_back("built from a modified tree (" + revision + ")");
    return revision.substr(0, 12);
}

}  // namespace

// Builds the report once the run's work is done: wait for the pools to settle, take snapshots,
// then derive the figures from those. Needs at least one layer, since layers_.front() is read
// without a check. Takes over the windows, and changes the engine's route tallies when noCache is
// set.
ExpertStreamMetrics ExpertStreamEngine::makeMetrics(const RoutingTrace& trace, std::int64_t tokens,
                                                    std::vector<ExpertStreamMetrics::Window> windows,
                                                    double wallSeconds) {
    // Slots may still be on their way back when the last token ends, so this polls every half
    // millisecond for up to five seconds. On timeout the report is built anyway, and finalCensus
    // shows the slots that had not settled. The steady clock keeps the limit free of wall-clock
    // changes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(settled(expertPool_->census()) && settled(deterministicPool_->census())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Each pool's statistics are taken once, after the wait, so the cache, memory and census
    // sections below describe the same moment.
    const BufferPoolStatistics experts = expertPool_->statistics();
    const BufferPoolStatistics deterministic = deterministicPool_->statistics();
    const ReaderCacheTotals expertTotals = ReaderCacheTotals::of(*expertReaders_);
    const ReaderCacheTotals deterministicTotals = ReaderCacheTotals::of(*deterministicReaders_);
    const Configuration& c = configuration_;

    ExpertStreamMetrics m;
    // Kept apart for now because m.notes is assigned from notes_ near the end, which would wipe
    // out anything added to it here.
    std::vector<std::string> revisionNotes;
    m.run.gitRevision = reportRevision(revisionNotes);
    m.run.timestamp = iso8601Text(std::chrono::system_clock::now(), DatePrecision::seconds);
    m.run.device = DeviceInfo::capture();
    m.run.os = OSInfo::current();
    m.run.configuration = c.label();
    m.run.thermalState = std::string(ThermalState::currentName());

    ExpertStreamMetrics::Workload& w = m.workload;
    w.tokens = tokens;
    for (const auto& layer : layers_) w.layers.push_back(layer.layer);
    w.expertsPerToken = shape_.expertsPerToken;
    // The first layer's expert count stands for the run as a whole.
    w.expertsPerLayer = layers_.front().experts;
    w.trace = trace.name;
    w.traceDistribution = trace.generator.distribution;
    w.traceSeed = trace.generator.seed;
    w.routedByRealRouter = c.streamDeterministic;
    w.granularity = std::string(rawText(c.granularity));
    w.readsPerExpert = std::string(readsPerExpert(c.granularity));
    w.computedDeterministicRoles = c.computeDeterministic
                                       ? std::vector<std::string>{"router", "latent", "latent_norm", "shared_expert"}
                                       : std::vector<std::string>{"router", "latent"};
    w.streamedOnlyDeterministicRoles = {"attention", "norm"};
    w.gatherProgram = std::string(rawText(c.gatherProgram));
    // Any gather program other than batched is reported as one expert per dispatch, whatever
    // dispatchWidth_ holds.
    w.expertsPerDispatch = c.gatherProgram == GatherProgram::batched ? dispatchWidth_ : 1;
    w.expertGatherDispatches = expertGatherDispatches_;
    w.expertGatherDispatchesPerToken =
        tokens >= 1 ? static_cast<double>(expertGatherDispatches_) / static_cast<double>(tokens) : 0;

    m.deterministic = streamIO(deterministicBytesRequested_, deterministicByteAccountingOverflowed_,
                               deterministicTotals, tokens, wallSeconds);
    m.expert = streamIO(expertBytesRequested_, expertByteAccountingOverflowed_, expertTotals, tokens, wallSeconds);
    if (c.noCache) {
        // Fold first, then read total(): the other way round, the totals would miss whatever this
        // fold adds. Both streams are set together, and the note further down relies on that.
        expertRoutes_.foldReleased(*expertReaders_);
        deterministicRoutes_.foldReleased(*deterministicReaders_);
        m.expert.uncachedReads = expertRoutes_.total();
        m.deterministic.uncachedReads = deterministicRoutes_.total();
    }
    // An empty result means the sum did not fit. combinedOverflowed is then true, so the
    // throughput below takes its 0 branch and never dereferences the empty value.
    const auto combined = checkedAdd(expertTotals.bytesRead, deterministicTotals.bytesRead);
    const bool combinedOverflowed =
        !combined || expertTotals.byteCountOverflowed || deterministicTotals.byteCountOverflowed;
    m.combinedThroughputMBPerSecond =
        combinedOverflowed ? 0 : ratioExpertStreamReport(static_cast<double>(*combined), wallSeconds) / 1'000'000.0;
    // 6 GB deterministic against 2 GB expert gives 3; with no expert bytes the ratio is 0.
    m.deterministicToExpertByteRatio = expertTotals.bytesRead > 0 ? static_cast<double>(deterministicTotals.bytesRead) /
                                                                        static_cast<double>(expertTotals.bytesRead)
                                                                  : 0;
    m.timingAccountingOverflowed =
        timingAccountingOverflowed_ || experts.blockedTimeOverflowed || deterministic.blockedTimeOverflowed;

    ExpertStreamMetrics::Cache& cache = m.cache;
    cache.policy = experts.cachePolicyName;
    cache.budgetBytes = experts.budgetBytes;
    // How many of the largest experts the budget could hold, fractions kept: a budget of 10 GiB
    // with a largest expert of 4 GiB gives 2.5.
    cache.budgetExpertsEquivalent =
        largestExpertBytes_ > 0 ? static_cast<double>(experts.budgetBytes) / static_cast<double>(largestExpertBytes_)
                                : 0;
    cache.slotCount = experts.slotCount;
    cache.slotBytes = experts.slotBytes;
    cache.pinnedRegionCount = pinnedRegionCount_;
    cache.pinnedExpertCount = pinnedExpertCount_;
    cache.hits = experts.cacheHitCount;
    cache.misses = experts.cacheMissCount;
    // 90 hits and 10 misses give 0.9. A run without lookups gives 0, not a division by zero.
    cache.hitRate = cache.hits + cache.misses >= 1
                        ? static_cast<double>(cache.hits) / static_cast<double>(cache.hits + cache.misses)
                        : 0;
    cache.evictions = experts.cacheEvictionCount;
    cache.admissions = experts.cacheAdmissionCount;
    cache.rejectedAdmissions = experts.cacheRejectedAdmissionCount;

    ExpertStreamMetrics::Memory& memory = m.memory;
    memory.expertPoolBudgetBytes = experts.budgetBytes;
    memory.expertPoolPeakBytes = experts.peakInUseBytes;
    memory.expertPoolPeakSlots = experts.peakInUseSlots;
    memory.deterministicPoolBudgetBytes = deterministic.budgetBytes;
    memory.deterministicPoolPeakBytes = deterministic.peakInUseBytes;
    // A sum beyond the int64 range is reported as the largest int64, so it cannot wrap to a
    // negative budget.
    memory.totalPagerBudgetBytes =
        checkedAdd(experts.budgetBytes, deterministic.budgetBytes).value_or(std::numeric_limits<std::int64_t>::max());
    // Read once, so the reported peak and the budget comparison below use the same figure. The
    // clamp on the next lines keeps a larger size_t from turning negative in the cast.
    const std::size_t tensorPeak = tensor::get_peak_memory();
    memory.mlxPeakBytes = static_cast<std::int64_t>(
        std::min<std::size_t>(tensorPeak, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    memory.mlxCacheLimitBytes = c.mlxCacheLimitBytes;
    if (const auto usage = MemoryUsage::current()) {
        memory.processPeakResidentBytes = usage->peakResidentBytes;
        memory.processResidentBytes = usage->residentBytes;
    }
    memory.poolFaults = experts.faults;
    memory.poolFaults.insert(memory.poolFaults.end(), deterministic.faults.begin(), deterministic.faults.end());
    const auto footprint = ProcessFootprint::current();
    std::string budgetNote;
    // budgetRespected keeps its default of false unless a budget was stated and the footprint was
    // readable. Each branch sets budgetNote, so the notes say why the flag has its value.
    if (!c.memoryBudgetBytes) {
        budgetNote =
            "budgetRespected is false: the run states no memory budget to hold its peak footprint and "
            "array peak against";
    } else if (!footprint) {
        budgetNote = "budgetRespected is false: the process footprint could not be read";
    } else {
        const auto used = checkedAdd(footprint->peakFootprintBytes, static_cast<std::uint64_t>(tensorPeak));
        // A negative budget becomes 0 before the cast, which would otherwise turn it into a huge
        // unsigned limit that any run meets. On the line after, an overflowing sum counts as not
        // respected, and use equal to the budget counts as respected.
        const auto budget = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *c.memoryBudgetBytes));
        memory.budgetRespected = used && *used <= budget;
        budgetNote = "budgetRespected compares the peak footprint " + ByteSize::format(footprint->peakFootprintBytes) +
                     " plus the array peak " + ByteSize::format(tensorPeak) + " with the stated budget " +
                     ByteSize::format(budget);
    }
    memory.finalCensus = SlotCensus{
        experts.census.free + deterministic.census.free, experts.census.filling + deterministic.census.filling,
        experts.census.ready + deterministic.census.ready, experts.census.leased + deterministic.census.leased,
        experts.census.cached + deterministic.census.cached};

    ExpertStreamMetrics::Stalls& stalls = m.stalls;
    stalls.computeWaitedOnIOSeconds = static_cast<double>(acquireWaitNanoseconds_) / 1e9;
    stalls.readerWaitedOnSlotSeconds = expertTotals.slotWaitSeconds + deterministicTotals.slotWaitSeconds;
    stalls.computeSeconds = static_cast<double>(computeNanoseconds_) / 1e9;
    stalls.wallSeconds = wallSeconds;
    stalls.ioWaitFraction = ratioExpertStreamReport(stalls.computeWaitedOnIOSeconds, wallSeconds);
    // Waiting 2 of 8 seconds gives a wait fraction of 0.25 and an overlap of 0.75. The floor at 0
    // covers a wait longer than the wall time. Without the test for zero wall time, an empty run
    // would report full overlap, as 1 - 0 is 1.
    stalls.overlapFraction = wallSeconds > 0 ? std::max(0.0, 1 - stalls.ioWaitFraction) : 0;

    m.timing = std::move(windows);
    m.tokensPerSecond = ratioExpertStreamReport(static_cast<double>(tokens), wallSeconds);
    m.secondsPerToken = tokens >= 1 ? wallSeconds / static_cast<double>(tokens) : 0;
    m.wallSeconds = wallSeconds;

    // Wraps the selections the run made in a trace of their own, so the same locality calculation
    // serves the planned and the realized routing and the two can be compared.
    RoutingTrace realized;
    realized.name = trace.name + "+realized";
    realized.generator = trace.generator;
    realized.expertsPerToken = shape_.expertsPerToken;
    realized.numExperts = layers_.front().experts;
    realized.tokens = tokens;
    realized.selections = realizedSelections_;
    for (const auto& layer : layers_) {
        // A layer without a locality is skipped in that list alone, so the two lists can differ in
        // length. Match entries by their layer value, not by index.
        if (auto locality = trace.locality(layer.layer)) m.localityByLayer.push_back(*locality);
        if (auto locality = realized.locality(layer.layer)) m.realizedLocality.push_back(*locality);
    }

    // This assignment replaces the list, so the other notes must be added after it. They follow in
    // a fixed order: engine notes, revision, budget, read routes, saturation.
    m.notes = notes_;
    m.notes.insert(m.notes.end(), revisionNotes.begin(), revisionNotes.end());
    m.notes.push_back(budgetNote);
    // Testing the expert stream is enough to dereference both, because the noCache branch above
    // sets the two together.
    if (m.expert.uncachedReads) {
        m.notes.push_back("noCache: expert reads took " + uncachedPathName(*m.expert.uncachedReads) +
                          ", deterministic reads " + uncachedPathName(*m.deterministic.uncachedReads));
    }
    // Saturation in the requests, in the reads or in their sum adds the same note once, telling
    // readers of the report not to trust the figures derived from bytes.
    if (expertByteAccountingOverflowed_ || deterministicByteAccountingOverflowed_ || expertTotals.byteCountOverflowed ||
        deterministicTotals.byteCountOverflowed || combinedOverflowed) {
        m.notes.emplace_back(ExpertStreamMetrics::saturationNote);
    }
    return m;
}

}  // namespace corvane
