// The run-wide stopwatch of the DeepSeek V4 and V4.1 runs: every component that reads weights,
// stages routed experts or runs array work adds its nanoseconds and events to one named bracket;
// counters only grow, saturating with sticky flags, and snapshots are DeepSeekV4PhaseMetrics.
// It is also the paged backend's phase observer and the block-FP8 scale-expansion observer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "array-bridge/fp8/BlockFP8ScaleExpansion.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "experts/backend/RoutedExpertPhaseObserver.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting final : public RoutedExpertPhaseObserver, public BlockFP8ScaleExpansionObserver {
public:
    // Time and events of one phase. add() does not lock: the accounting holds its lock around it.
    struct Bracket {
        SaturatingSum nanoseconds;
        std::int64_t count = 0;
        bool countOverflowed = false;

        // Adds the time (saturating) and one event (saturating); returns its argument.
        std::uint64_t add(std::uint64_t amount) noexcept;
        // Adds the time and `events` events.
        void add(std::uint64_t amount, std::int64_t events) noexcept;
        bool operator==(const Bracket&) const = default;
    };

    enum class Phase {
        deterministicRead,
        engramPageRead,
        tileDigest,
        expertPhase,
        expertIOWait,
        expertGatherCompute,
        expertRoute,
        expertPrefetch,
        expertStackCopy,
        expertStackAllocation,
        scaleExpansion,
        expertOperandBuild,
        expertActivationRound,
        expertExpression,
        outputHeadRead,
        outputHeadCompute,
        reclaim,
        expertBackendBuild,
        expertBackendShutdown,
        layerArtifactSetup,
        tileAdoption,
        activationScaleSync,
        finitenessSweep,
        routingSelect,
        sparseAttention,
        lightningIndexer,
        gpuWait,
        gpuSubmit,
    };
    static constexpr std::size_t phaseCount = 28;

    explicit DeepSeekV4PhaseAccounting(std::shared_ptr<DeepSeekV4EvalCensusCounter> evalCensus);
    // The census switch of the process environment, read once per process.
    static std::shared_ptr<DeepSeekV4PhaseAccounting> fromEnvironment();
    // The census switch of `environment`.
    static std::shared_ptr<DeepSeekV4PhaseAccounting> fromEnvironment(
        const std::map<std::string, std::string>& environment);

    // Under the lock: one event of `nanoseconds` on the phase's bracket; returns its argument.
    std::uint64_t add(Phase phase, std::uint64_t nanoseconds);
    void recordEngramPageRead(std::uint64_t nanoseconds, std::int64_t pageCount);
    void recordStackAllocation(std::uint64_t nanoseconds, bool fresh);
    void recordOperandBuild(std::uint64_t nanoseconds, bool adopted);
    void recordRoutedSet(std::int64_t collisionCount);
    void recordTileDigestSkippedUnderAuthority();
    void recordPinnedServed();
    void recordPackedFinitenessMemoHit();
    void recordEvaluation(DeepSeekV4EvalSite site);
    void recordAsyncEvaluation(DeepSeekV4EvalSite site);

    // Baselines a layer setup reads before it starts; see recordLayerArtifactSetup.
    std::uint64_t layerSetupReadBaseline() const;
    std::uint64_t layerSetupGPUBaseline() const;
    // Adds the setup's elapsed time less the read, digest and GPU time spent meanwhile (0 when
    // that overlap is larger), and one setup either way.
    void recordLayerArtifactSetup(std::uint64_t readBaseline, std::uint64_t gpuBaseline,
                                  std::uint64_t startNanoseconds);
    // The expert sub-phases' nanoseconds, summed saturating.
    std::uint64_t expertSubphaseNanoseconds() const;

    // A consistent snapshot of every bracket, with the census snapshot taken under the same lock.
    DeepSeekV4PhaseMetrics metrics() const;
    // A copy of one bracket, for inspection.
    Bracket bracket(Phase phase) const;
    const std::shared_ptr<DeepSeekV4EvalCensusCounter>& evalCensus() const noexcept { return evalCensus_; }

    void recordExpertPhase(std::uint64_t nanoseconds) override;
    void recordIOWait(std::uint64_t nanoseconds) override;
    void recordGatherCompute(std::uint64_t nanoseconds) override;
    void recordGatherEvaluation() override;
    void didExpandScales(std::uint64_t nanoseconds) override;

private:
    // A saturating event counter with its sticky flag.
    struct Counter {
        std::int64_t value = 0;
        bool overflowed = false;
        void add(std::int64_t amount) noexcept;
    };

    Bracket& at(Phase phase) { return brackets_[static_cast<std::size_t>(phase)]; }
    const Bracket& at(Phase phase) const { return brackets_[static_cast<std::size_t>(phase)]; }
    std::uint64_t sumLocked(std::initializer_list<Phase> phases) const;

    const std::shared_ptr<DeepSeekV4EvalCensusCounter> evalCensus_;
    mutable std::mutex lock_;
    std::array<Bracket, phaseCount> brackets_{};
    Counter tileDigestSkippedUnderAuthority_;
    Counter pinnedServed_;
    Counter expertStackFreshAllocations_;
    Counter expertOperandAdopted_;
    Counter expertTileCollisions_;
    Counter expertRoutedSets_;
    Counter packedFinitenessMemoHits_;
};

}  // namespace corvane
