// Where the time of each decoded Qwen4 token goes: 23 phases closed by marks on the decode
// thread, intervals measured elsewhere moved into their own phase, the pass's evaluations and
// expert tile requests, and how many of a token's routed experts the previous tokens (1, 2, 4, 8
// and 16 of them) already routed in the same layer. A diagnostic: it changes no result.
//
// Everything but opening a token and the summary does nothing while no token is open. No lock:
// one thread (the one running the passes, the expert store's additions included) uses it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "qwen4/profile/Qwen4ProfileMode.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "runners/profile/PhaseLapClock.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class Qwen4DecodeProfile final : public Qwen4ExpertStackProfile {
public:
    enum class Phase {
        embedding,
        layerLoad,
        ple,
        attentionMix,
        gatedDeltaNet,
        sparseAttention,
        attentionUpdate,
        feedForwardMix,
        router,
        routerHost,
        expertPrefetch,
        expertWait,
        expertCopy,
        expertArrays,
        expertProducts,
        sharedExpert,
        feedForwardUpdate,
        finalMixer,
        headRead,
        head,
        logitsReadback,
        greedy,
        stateFinish
    };
    static constexpr std::size_t phaseCount = 23;
    // The reuse windows, in tokens.
    static constexpr std::array<std::int64_t, 5> reuseWindows{1, 2, 4, 8, 16};
    static constexpr std::size_t historyLimit = 16;

    // The case name.
    static std::string_view rawValue(Phase phase);

    // Layer index -> the expert ids routed there.
    using Routing = std::map<std::int64_t, std::set<std::int64_t>>;
    // Nanoseconds of a monotonic clock.
    using Clock = PhaseLapClock::Clock;

    // What the read pipeline did over the profiled tokens, per token.
    struct Reads {
        double requests = 0;
        double expertBytes = 0;
        double denseBytes = 0;  // dense and other reads
        double busySeconds = 0;
        double overlapSeconds = 0;
        double waitSeconds = 0;
        double expertWaitSeconds = 0;
        double denseWaitSeconds = 0;
        std::int64_t peakInFlight = 0;
        std::int64_t queueDepth = 0;
        friend bool operator==(const Reads&, const Reads&) = default;
        // The pipeline's growth over `tokens` tokens, per token.
        static Reads perToken(const ReadPipelineCounters& stretch, std::int64_t tokens);
    };

    struct Summary {
        Qwen4ProfileMode mode = Qwen4ProfileMode::timed;
        std::int64_t tokens = 0;
        double meanTokenSeconds = 0;
        std::vector<double> tokenSeconds;
        std::map<std::string, double> phaseSeconds;  // every phase's raw value
        double syncsPerToken = 0;
        double forcedSyncsPerToken = 0;
        double tileRequestsPerToken = 0;
        double routedReuseFromPreviousToken = 0;
        std::vector<std::int64_t> routedReuseWindows;
        std::vector<double> routedReuseInWindow;
        std::optional<Reads> reads;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    // `mode` is timed or forced (std::invalid_argument for off: no profile exists then); `clock`
    // defaults to the system's monotonic clock.
    explicit Qwen4DecodeProfile(Qwen4ProfileMode mode, Clock clock = {});

    // Opens a token: marks count from now.
    void beginToken();
    // Closes the interval since the last mark into `phase`, less what `add` moved out of it.
    void mark(Phase phase);
    // The same; under forced the arrays (when there are any) are evaluated first, so their work
    // counts inside the phase.
    void mark(Phase phase, const std::vector<tensor::array>& syncing);
    void mark(Phase phase, const tensor::array& syncing, const std::optional<tensor::array>& alsoSyncing = {});
    // `syncing` is called only under forced.
    void mark(Phase phase, const std::function<std::vector<tensor::array>()>& syncing);
    // Books an interval measured elsewhere into `phase`; the next mark leaves it out.
    void add(Phase phase, std::uint64_t nanoseconds);
    // Closes the token (lasting from its start to its last mark) and counts its routed experts'
    // reuse against the tokens closed before it.
    void endToken();

    // The counters that the passes and the expert store change while a token is open.
    void addSyncs(std::int64_t count);
    void addTileRequests(std::int64_t count) override;
    void addExpertWait(std::uint64_t nanoseconds) override { add(Phase::expertWait, nanoseconds); }
    // The experts the router chose for the open token in `layer`.
    void setRouting(std::int64_t layer, std::set<std::int64_t> experts);

    // Every closed token (an open one does not count); changes nothing. With the pipeline's growth
    // over those tokens, its reads per token.
    Summary summary(const std::optional<ReadPipelineCounters>& reads = std::nullopt) const;

    Qwen4ProfileMode mode() const noexcept { return mode_; }
    bool active() const noexcept { return laps_.active(); }
    const std::vector<std::uint64_t>& nanoseconds() const noexcept { return laps_.nanoseconds(); }
    const std::vector<double>& tokenSeconds() const noexcept { return tokenSeconds_; }
    std::int64_t syncs() const noexcept { return syncs_; }
    std::int64_t forcedSyncs() const noexcept { return laps_.forcedSyncs(); }
    std::int64_t tileRequests() const noexcept { return tileRequests_; }
    std::int64_t routedReuse() const noexcept { return routedReuse_; }
    std::int64_t routedTotal() const noexcept { return routedTotal_; }
    const std::array<std::int64_t, reuseWindows.size()>& reuseInWindow() const noexcept { return reuseInWindow_; }
    const std::deque<Routing>& history() const noexcept { return history_; }

private:
    Qwen4ProfileMode mode_;
    PhaseLapClock laps_;
    std::vector<double> tokenSeconds_;
    std::int64_t syncs_ = 0;
    std::int64_t tileRequests_ = 0;
    std::int64_t routedReuse_ = 0;
    std::int64_t routedTotal_ = 0;
    std::array<std::int64_t, reuseWindows.size()> reuseInWindow_{};
    std::deque<Routing> history_;
    Routing currentRouting_;
};

// Keys are the field names; decoding requires every one and throws StrictReadError naming what is
// wrong.
void to_json(nlohmann::json& json, const Qwen4DecodeProfile::Reads& reads);
void from_json(const nlohmann::json& json, Qwen4DecodeProfile::Reads& reads);

// Keys are the field names; "reads" is left out when absent. Decoding requires every other key
// and throws StrictReadError (or Qwen4Error for an unknown mode) naming what is wrong.
Qwen4DecodeProfile::Summary decodeQwen4DecodeProfileSummary(const StrictReader& reader);
void to_json(nlohmann::json& json, const Qwen4DecodeProfile::Summary& summary);
void from_json(const nlohmann::json& json, Qwen4DecodeProfile::Summary& summary);

}  // namespace corvane
