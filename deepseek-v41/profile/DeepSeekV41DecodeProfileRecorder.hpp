// The run's decode profile: where the time of each V4.1 forward pass goes, in 27 phases. The
// driver opens a pass, marks each phase's end (a lap since the previous boundary, less time carved
// in between by components that measure their own), and closes it into a Pass record. In the mode
// forced a mark evaluates the phase's arrays before reading the clock. Every member may be called
// from any thread: the artifact's reads book their waits, staging and budget checks from their own
// threads while the decode thread marks, so the lap clock and every count are kept under one lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/DeepSeekV41DecodeProfile.hpp"
#include "deepseek-v41/profile/DeepSeekV41ProfileMode.hpp"
#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "runners/profile/PhaseLapClock.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

class DeepSeekV41DecodeProfileRecorder final : public DeepSeekV41DecodeProfile {
public:
    enum class Phase {
        engramHash,
        engramRead,
        embedding,
        densePread,
        denseReadAheadWait,
        denseAdoption,
        blockLoadOther,
        engram,
        attentionMix,
        attention,
        feedForwardMix,
        router,
        expertQueue,
        expertWait,
        expertCopy,
        expertOperands,
        expertGatherWait,
        expertHost,
        expertProducts,
        feedForwardExpand,
        blockRelease,
        blockProgress,
        finalNorm,
        headRead,
        head,
        logitsReadback,
        greedy
    };
    static constexpr std::size_t phaseCount = 27;
    static std::string_view name(Phase phase);

    struct Pass {
        std::int64_t tokens = 0;
        double seconds = 0;
        std::map<std::string, double> phaseSeconds;
        std::int64_t forcedSyncs = 0;
        std::int64_t densePreads = 0;
        std::uint64_t densePreadBytes = 0;
        double densePreadSeconds = 0;
        std::optional<std::uint64_t> stagedBytes;
        std::optional<double> stagedSeconds;
        std::int64_t budgetChecks = 0;
        double budgetCheckSeconds = 0;
        friend bool operator==(const Pass&, const Pass&) = default;
    };

    struct Record {
        DeepSeekV41ProfileMode mode = DeepSeekV41ProfileMode::timed;
        std::vector<std::string> phases;
        std::vector<Pass> passes;
        friend bool operator==(const Record&, const Record&) = default;
    };

    using Clock = PhaseLapClock::Clock;
    // The arrays a phase produced, built only in the mode forced.
    using Arrays = PhaseLapClock::Arrays;
    using MetricCarve = std::pair<Phase, double DeepSeekV4PhaseMetrics::*>;

    // `mode` is timed or forced (no profile exists for off); `clock` reads nanoseconds of a
    // monotonic clock (the system's by default).
    explicit DeepSeekV41DecodeProfileRecorder(DeepSeekV41ProfileMode mode, Clock clock = {});

    DeepSeekV41ProfileMode mode() const noexcept { return mode_; }
    bool active() const;

    // Opens a pass record (an open one is discarded).
    void beginPass(std::int64_t tokens);
    // Closes the current lap into `phase`; in the mode forced first evaluates `arrays`' result.
    void mark(Phase phase, const Arrays& arrays = {});
    // Books time measured elsewhere; the next lap does not count it again.
    void carve(Phase phase, std::uint64_t nanoseconds);
    // Carves the growth of each seconds field into its phase.
    void carveMetrics(const DeepSeekV4PhaseMetrics& before, const DeepSeekV4PhaseMetrics& after,
                      std::span<const MetricCarve> carves);
    // One dense positional read; negative bytes count the read and its time but no bytes.
    void recordDensePread(std::int64_t bytes, std::uint64_t nanoseconds) override;
    // From any thread, at any time; beginPass clears them.
    void recordStaged(std::uint64_t bytes, std::uint64_t nanoseconds);
    void recordBudgetCheck(std::uint64_t nanoseconds);
    // Times `body`, booking the check even when it throws.
    template <typename Body>
    decltype(auto) timeBudgetCheck(Body&& body) {
        const std::uint64_t start = clock_();
        struct Booking {
            DeepSeekV41DecodeProfileRecorder& profile;
            std::uint64_t start;
            ~Booking() { profile.recordBudgetCheck(profile.clock_() - start); }
        } booking{*this, start};
        return std::forward<Body>(body)();
    }
    // Closes the pass into a record.
    void endPass();
    // Drops the open pass (a failed pass leaves no record; later marks are ignored).
    void abandonPass() noexcept;

    Record record() const;

    // What the artifact asks of a profile.
    void addStaged(std::uint64_t bytes, std::uint64_t nanoseconds) override { recordStaged(bytes, nanoseconds); }
    // Carves into the phase of that name; an unknown name is ignored.
    void record(std::string_view phase, std::uint64_t nanoseconds) override;

private:
    // Books into the lap clock; the caller holds the lock.
    void book(Phase phase, std::uint64_t nanoseconds);

    DeepSeekV41ProfileMode mode_;
    Clock clock_;
    mutable std::mutex lock_;
    PhaseLapClock laps_;
    std::vector<Pass> passes_;
    std::int64_t passTokens_ = 0;
    std::int64_t densePreads_ = 0;
    std::uint64_t densePreadBytes_ = 0;
    std::uint64_t densePreadNanoseconds_ = 0;
    std::int64_t budgetChecks_ = 0;
    std::uint64_t budgetCheckNanoseconds_ = 0;
    std::uint64_t stagedBytes_ = 0;
    std::uint64_t stagedNanoseconds_ = 0;
};

void to_json(nlohmann::json& json, const DeepSeekV41DecodeProfileRecorder::Pass& pass);
void from_json(const nlohmann::json& json, DeepSeekV41DecodeProfileRecorder::Pass& pass);
void to_json(nlohmann::json& json, const DeepSeekV41DecodeProfileRecorder::Record& record);
void from_json(const nlohmann::json& json, DeepSeekV41DecodeProfileRecorder::Record& record);

}  // namespace corvane
