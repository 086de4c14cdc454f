/*
 * Sums how long the phases of a run took and how often they happened, behind one mutex, so that
 * several threads can report into the same object. A record call takes lock_, finds the phase's
 * bracket through at() and adds time and events, which stop at the largest value and raise a flag
 * instead of wrapping. Evaluation events bypass that lock and go straight to the shared census
 * counter. A caller timing a layer setup takes the two baselines first and hands them back to
 * recordLayerArtifactSetup, which subtracts what other brackets gained in between. metrics()
 * copies the totals out in one hold of the lock.
 */
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"

#include <limits>

#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

using Phase = DeepSeekV4PhaseAccounting::Phase;

constexpr std::int64_t largestPhaseCount = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t largestNanoseconds = std::numeric_limits<std::uint64_t>::max();

// 1,500,000,000 ns becomes 1.5. A double holds whole nanoseconds exactly up to 2^53, about 104
// days; larger totals are rounded.
double secondsOf(const SaturatingSum& nanoseconds) { return static_cast<double>(nanoseconds.value) / 1e9; }

// Adds a non-negative amount to a count that stops at the largest value; true when it stopped.
bool addSaturating(std::int64_t& count, std::int64_t amount) noexcept {
    // Zero and negative amounts are ignored, so a count cannot shrink. That also keeps `count` at
    // zero or above, which is why the subtraction below cannot overflow.
    if (amount <= 0) return false;
    // Compares against the room left rather than adding first, because signed overflow is
    // undefined. With 5 left, an amount of 5 lands exactly on the limit and reports no stop; 6 is
    // clipped and reports one.
    if (amount > largestPhaseCount - count) {
        count = largestPhaseCount;
        return true;
    }
    count += amount;
    return false;
}

std::uint64_t saturatingAddPhaseAccounting(std::uint64_t a, std::uint64_t b) noexcept {
    // Unsigned addition would wrap silently to a small sum, so the room above `a` is tested before
    // adding.
    return b > largestNanoseconds - a ? largestNanoseconds : a + b;
}

}  // namespace

std::uint64_t DeepSeekV4PhaseAccounting::Bracket::add(std::uint64_t amount) noexcept {
    add(amount, 1);
    return amount;
}

void DeepSeekV4PhaseAccounting::Bracket::add(std::uint64_t amount, std::int64_t events) noexcept {
    // Time is added even when `events` is zero, so a bracket can gain nanoseconds without gaining
    // events. The two overflow flags are separate: a full count does not stop the time from
    // growing.
    nanoseconds.add(amount);
    if (count == largestPhaseCount && events > 0) countOverflowed = true;
    if (addSaturating(count, events)) countOverflowed = true;
}

void DeepSeekV4PhaseAccounting::Counter::add(std::int64_t amount) noexcept {
    if (value == largestPhaseCount && amount > 0) overflowed = true;
    if (addSaturating(value, amount)) overflowed = true;
}

// A null counter is replaced by one built with `false`, so evalCensus_ is never null and the
// record methods and metrics() can dereference it unchecked.
DeepSeekV4PhaseAccounting::DeepSeekV4PhaseAccounting(std::shared_ptr<DeepSeekV4EvalCensusCounter> evalCensus)
    : evalCensus_(evalCensus ? std::move(evalCensus) : std::make_shared<DeepSeekV4EvalCensusCounter>(false)) {}

std::shared_ptr<DeepSeekV4PhaseAccounting> DeepSeekV4PhaseAccounting::fromEnvironment() {
    return std::make_shared<DeepSeekV4PhaseAccounting>(
        std::make_shared<DeepSeekV4EvalCensusCounter>(DeepSeekV4EvalCensusCounter::processEnvironmentEnables()));
}

std::shared_ptr<DeepSeekV4PhaseAccounting> DeepSeekV4PhaseAccounting::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    return std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(environment));
}

std::uint64_t DeepSeekV4PhaseAccounting::add(Phase phase, std::uint64_t nanoseconds) {
    const std::lock_guard guard(lock_);
    return at(phase).add(nanoseconds);
}

void DeepSeekV4PhaseAccounting::recordEngramPageRead(std::uint64_t nanoseconds, std::int64_t pageCount) {
    const std::lock_guard guard(lock_);
    // The bracket's count advances by pages, not by calls: one read of 8 pages adds its time once
    // and 8 events.
    at(Phase::engramPageRead).add(nanoseconds, pageCount);
}

// Both additions happen in one hold of the lock, so a snapshot cannot show a fresh allocation
// whose stack allocation is not yet counted. recordOperandBuild keeps the same rule for adopted
// operands.
void DeepSeekV4PhaseAccounting::recordStackAllocation(std::uint64_t nanoseconds, bool fresh) {
    const std::lock_guard guard(lock_);
    at(Phase::expertStackAllocation).add(nanoseconds);
    if (fresh) expertStackFreshAllocations_.add(1);
}

void DeepSeekV4PhaseAccounting::recordOperandBuild(std::uint64_t nanoseconds, bool adopted) {
    const std::lock_guard guard(lock_);
    at(Phase::expertOperandBuild).add(nanoseconds);
    if (adopted) expertOperandAdopted_.add(1);
}

void DeepSeekV4PhaseAccounting::recordRoutedSet(std::int64_t collisionCount) {
    const std::lock_guard guard(lock_);
    expertRoutedSets_.add(1);
    // A set without collisions adds nothing here but was still counted above, so the two counters
    // can be read as collisions out of routed sets.
    expertTileCollisions_.add(collisionCount);
}

void DeepSeekV4PhaseAccounting::recordTileDigestSkippedUnderAuthority() {
    const std::lock_guard guard(lock_);
    tileDigestSkippedUnderAuthority_.add(1);
}

void DeepSeekV4PhaseAccounting::recordPinnedServed() {
    const std::lock_guard guard(lock_);
    pinnedServed_.add(1);
}

void DeepSeekV4PhaseAccounting::recordPackedFinitenessMemoHit() {
    const std::lock_guard guard(lock_);
    packedFinitenessMemoHits_.add(1);
}

// lock_ is not taken, because only the census counter changes and the pointer to it is const. It
// also means this path cannot take the two locks in the reverse of the order metrics() uses.
void DeepSeekV4PhaseAccounting::recordEvaluation(DeepSeekV4EvalSite site) { evalCensus_->recordEvaluation(site); }

void DeepSeekV4PhaseAccounting::recordAsyncEvaluation(DeepSeekV4EvalSite site) {
    evalCensus_->recordAsyncEvaluation(site);
}

// The caller must already hold lock_. Locking here would take a non-recursive std::mutex twice on
// the same thread.
std::uint64_t DeepSeekV4PhaseAccounting::sumLocked(std::initializer_list<Phase> phases) const {
    std::uint64_t sum = 0;
    for (const Phase phase : phases) sum = saturatingAddPhaseAccounting(sum, at(phase).nanoseconds.value);
    return sum;
}

std::uint64_t DeepSeekV4PhaseAccounting::layerSetupReadBaseline() const {
    const std::lock_guard guard(lock_);
    return sumLocked({Phase::deterministicRead, Phase::tileDigest});
}

std::uint64_t DeepSeekV4PhaseAccounting::layerSetupGPUBaseline() const {
    const std::lock_guard guard(lock_);
    return sumLocked({Phase::gpuWait, Phase::gpuSubmit});
}

void DeepSeekV4PhaseAccounting::recordLayerArtifactSetup(std::uint64_t readBaseline, std::uint64_t gpuBaseline,
                                                         std::uint64_t startNanoseconds) {
    // These two calls lock for themselves, so they must come before the guard below. Each takes
    // its own hold, so time added by another thread between them may show in the GPU sum only.
    const std::uint64_t readNow = layerSetupReadBaseline();
    const std::uint64_t gpuNow = layerSetupGPUBaseline();
    // The sums only grow, so the differences are the time added meanwhile.
    const std::uint64_t overlap = saturatingAddPhaseAccounting(readNow - readBaseline, gpuNow - gpuBaseline);
    // `startNanoseconds` must come from the same clock, and the baselines from this same object,
    // or the unsigned differences wrap to huge values.
    const std::uint64_t elapsed = MonotonicClock::nowNanoseconds() - startNanoseconds;
    const std::lock_guard guard(lock_);
    // With baselines 100 and 50, current sums 130 and 70 and 200 ns elapsed, the overlap is 30 +
    // 20 = 50 and the setup gets 150. The brackets are shared by the whole object, so threads
    // working in parallel can add more than the elapsed time; 40 ns elapsed would then give 0
    // instead of wrapping.
    at(Phase::layerArtifactSetup).add(elapsed < overlap ? 0 : elapsed - overlap);
}

// expertRoute and expertExpression are not part of this sum, although DeepSeekV4PhaseMetrics
// subtracts both when it works out the unattributed expert time.
std::uint64_t DeepSeekV4PhaseAccounting::expertSubphaseNanoseconds() const {
    const std::lock_guard guard(lock_);
    return sumLocked({Phase::expertIOWait, Phase::expertPrefetch, Phase::expertStackAllocation, Phase::expertStackCopy,
                      Phase::expertOperandBuild, Phase::expertActivationRound, Phase::expertGatherCompute});
}

DeepSeekV4PhaseAccounting::Bracket DeepSeekV4PhaseAccounting::bracket(Phase phase) const {
    const std::lock_guard guard(lock_);
    return at(phase);
}

DeepSeekV4PhaseMetrics DeepSeekV4PhaseAccounting::metrics() const {
    DeepSeekV4PhaseMetrics m;
    const std::lock_guard guard(lock_);
    // The two lambdas read brackets without locking and rely on the guard above. Calling bracket()
    // here instead would lock the mutex a second time.
    const auto count = [this](Phase phase) { return at(phase).count; };
    const auto seconds = [this](Phase phase) { return secondsOf(at(phase).nanoseconds); };
    m.deterministicReadCount = count(Phase::deterministicRead);
    m.tileDigestCount = count(Phase::tileDigest);
    m.tileDigestSkippedUnderAuthorityCount = tileDigestSkippedUnderAuthority_.value;
    m.pinnedServedCount = pinnedServed_.value;
    // Gather calls are counted by the events of the whole expert phase, and acquires by those of
    // the I/O wait; neither has a counter of its own.
    m.expertGatherCallCount = count(Phase::expertPhase);
    m.expertAcquireCount = count(Phase::expertIOWait);
    m.outputHeadWindowCount = count(Phase::outputHeadRead);
    m.engramPageReadCount = count(Phase::engramPageRead);
    m.reclaimCount = count(Phase::reclaim);
    m.expertBackendLifecycleCount = count(Phase::expertBackendBuild);
    m.layerArtifactSetupCount = count(Phase::layerArtifactSetup);
    m.tileAdoptionCount = count(Phase::tileAdoption);
    m.packedFinitenessMemoHitCount = packedFinitenessMemoHits_.value;
    m.activationScaleSyncCount = count(Phase::activationScaleSync);
    m.finitenessSweepCount = count(Phase::finitenessSweep);
    m.routingSelectCount = count(Phase::routingSelect);
    m.sparseAttentionCount = count(Phase::sparseAttention);
    m.lightningIndexerCount = count(Phase::lightningIndexer);
    m.gpuWaitCount = count(Phase::gpuWait);
    m.gpuSubmitCount = count(Phase::gpuSubmit);
    m.deterministicReadSeconds = seconds(Phase::deterministicRead);
    m.tileDigestSeconds = seconds(Phase::tileDigest);
    m.expertPhaseSeconds = seconds(Phase::expertPhase);
    m.engramPageReadSeconds = seconds(Phase::engramPageRead);
    m.outputHeadReadSeconds = seconds(Phase::outputHeadRead);
    m.outputHeadComputeSeconds = seconds(Phase::outputHeadCompute);
    m.reclaimSeconds = seconds(Phase::reclaim);
    // Build and shutdown times are merged, while the matching count takes builds only: a 2 s build
    // and a 1 s shutdown give 3 s over one lifecycle.
    m.expertBackendLifecycleSeconds = seconds(Phase::expertBackendBuild) + seconds(Phase::expertBackendShutdown);
    m.layerArtifactSetupSeconds = seconds(Phase::layerArtifactSetup);
    m.tileAdoptionSeconds = seconds(Phase::tileAdoption);
    m.activationScaleSyncSeconds = seconds(Phase::activationScaleSync);
    m.finitenessSweepSeconds = seconds(Phase::finitenessSweep);
    m.routingSelectSeconds = seconds(Phase::routingSelect);
    m.sparseAttentionSeconds = seconds(Phase::sparseAttention);
    m.lightningIndexerSeconds = seconds(Phase::lightningIndexer);
    m.gpuWaitSeconds = seconds(Phase::gpuWait);
    m.gpuSubmitSeconds = seconds(Phase::gpuSubmit);
    m.expertIOWaitSeconds = seconds(Phase::expertIOWait);
    m.expertGatherComputeSeconds = seconds(Phase::expertGatherCompute);
    m.expertRouteSeconds = seconds(Phase::expertRoute);
    m.expertPrefetchSeconds = seconds(Phase::expertPrefetch);
    m.expertStackCopySeconds = seconds(Phase::expertStackCopy);
    m.expertStackAllocationSeconds = seconds(Phase::expertStackAllocation);
    m.expertOperandBuildSeconds = seconds(Phase::expertOperandBuild);
    m.expertActivationRoundSeconds = seconds(Phase::expertActivationRound);
    m.expertExpressionSeconds = seconds(Phase::expertExpression);
    m.expertRouteCount = count(Phase::expertRoute);
    m.expertPrefetchCount = count(Phase::expertPrefetch);
    m.expertStackCopyCount = count(Phase::expertStackCopy);
    m.expertStackAllocationCount = count(Phase::expertStackAllocation);
    m.expertStackFreshAllocationCount = expertStackFreshAllocations_.value;
    m.expertOperandBuildCount = count(Phase::expertOperandBuild);
    m.expertOperandAdoptedCount = expertOperandAdopted_.value;
    m.expertActivationRoundCount = count(Phase::expertActivationRound);
    m.expertExpressionCount = count(Phase::expertExpression);
    m.expertTileCollisionCount = expertTileCollisions_.value;
    m.expertRoutedSetCount = expertRoutedSets_.value;
    m.scaleExpansionSeconds = seconds(Phase::scaleExpansion);
    m.scaleExpansionCount = count(Phase::scaleExpansion);
    // One overflowed bracket marks the whole snapshot, including phases whose count is not
    // exported, such as outputHeadCompute. The plain counters below have no time and so touch only
    // the event flag.
    for (const Bracket& b : brackets_) {
        m.timingAccountingOverflowed = m.timingAccountingOverflowed || b.nanoseconds.didOverflow;
        m.eventAccountingOverflowed = m.eventAccountingOverflowed || b.countOverflowed;
    }
    for (const Counter* counter :
         {&tileDigestSkippedUnderAuthority_, &pinnedServed_, &packedFinitenessMemoHits_, &expertOperandAdopted_,
          &expertTileCollisions_, &expertRoutedSets_, &expertStackFreshAllocations_}) {
        m.eventAccountingOverflowed = m.eventAccountingOverflowed || counter->overflowed;
    }
    // Lock order: the accounting's, then the census counter's.
    m.evalCensus = evalCensus_->snapshot();
    // passSeconds is left unset, since the accounting does not measure the pass; withPassSeconds
    // adds it to a copy.
    return m;
}

void DeepSeekV4PhaseAccounting::recordExpertPhase(std::uint64_t nanoseconds) { add(Phase::expertPhase, nanoseconds); }
void DeepSeekV4PhaseAccounting::recordIOWait(std::uint64_t nanoseconds) { add(Phase::expertIOWait, nanoseconds); }
void DeepSeekV4PhaseAccounting::recordGatherCompute(std::uint64_t nanoseconds) {
    add(Phase::expertGatherCompute, nanoseconds);
}
// Adds an event to the census only. The gather's time arrives separately through
// recordGatherCompute, so calling one does not imply the other.
void DeepSeekV4PhaseAccounting::recordGatherEvaluation() {
    evalCensus_->recordEvaluation(DeepSeekV4EvalSite::expertGather);
}
void DeepSeekV4PhaseAccounting::didExpandScales(std::uint64_t nanoseconds) { add(Phase::scaleExpansion, nanoseconds); }

}  // namespace corvane
