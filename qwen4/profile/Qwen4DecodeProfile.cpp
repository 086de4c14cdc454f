// The decode profile's marks, carves, reuse counts and summary.
#include "qwen4/profile/Qwen4DecodeProfile.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "runners/documents/RecordKeys.hpp"
#include "runners/profile/ProfileModeNames.hpp"

namespace corvane {

namespace {

// Books the time of each decoded token into named phases and counts how much of its expert routing
// repeats that of earlier tokens. beginToken opens the lap clock; marks, additions, counters and
// routing then gather until endToken records the token's length, compares its routing with the
// history and joins it to that history. The running totals stay raw integers or lap-clock state,
// and summary divides them into per-token means and shares on request. The key tables near the end
// map both result structs to and from JSON.
constexpr std::array<std::string_view, Qwen4DecodeProfile::phaseCount> phaseNames{"embedding",
                                                                                  "layerLoad",
                                                                                  "ple",
                                                                                  "attentionMix",
                                                                                  "gatedDeltaNet",
                                                                                  "sparseAttention",
                                                                                  "attentionUpdate",
                                                                                  "feedForwardMix",
                                                                                  "router",
                                                                                  "routerHost",
                                                                                  "expertPrefetch",
                                                                                  "expertWait",
                                                                                  "expertCopy",
                                                                                  "expertArrays",
                                                                                  "expertProducts",
                                                                                  "sharedExpert",
                                                                                  "feedForwardUpdate",
                                                                                  "finalMixer",
                                                                                  "headRead",
                                                                                  "head",
                                                                                  "logitsReadback",
                                                                                  "greedy",
                                                                                  "stateFinish"};

// Clamps at the range's end instead of overflowing, which is undefined for signed integers.
// Addition overflows only when both operands have the same sign, so the sign of b alone picks the
// limit: max + 1 stays max, min + (-1) stays min.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A zero total gives 0 rather than NaN, so a profile without routing still has plain numbers to
// report. The casts come before the division: 2 of 6 gives 0.333, not an integer 0.
double ratio(std::int64_t count, std::int64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

// Counts ids of `experts`, not sightings, so an expert that several earlier tokens routed adds
// one. {2, 3, 4} against {1, 2, 3} gives 2.
std::int64_t overlap(const std::set<std::int64_t>& experts, const std::set<std::int64_t>& seen) {
    return static_cast<std::int64_t>(
        std::count_if(experts.begin(), experts.end(), [&](std::int64_t id) { return seen.contains(id); }));
}

}  // namespace

// The enumerator's position is the index into phaseNames, so both lists must keep the same order:
// router is 8 and reads "router". A name missing at the end would still compile and leave an empty
// one, since the array's size is fixed by phaseCount.
std::string_view Qwen4DecodeProfile::rawValue(Phase phase) { return phaseNames.at(static_cast<std::size_t>(phase)); }

// The body is empty, so the refusal of off is thrown from the initializers and no half-built
// profile remains.
Qwen4DecodeProfile::Qwen4DecodeProfile(Qwen4ProfileMode mode, Clock clock)
    : mode_(mode), laps_(phaseNames, forcedProfile(mode), std::move(clock)) {}

// Routing set for a token that was opened but not ended is dropped here, so it cannot pass for the
// new token's. Syncs and tile requests already added for it stay in the totals.
void Qwen4DecodeProfile::beginToken() {
    laps_.open();
    currentRouting_.clear();
}

void Qwen4DecodeProfile::mark(Phase phase) { laps_.mark(static_cast<std::size_t>(phase)); }

void Qwen4DecodeProfile::mark(Phase phase, const std::vector<tensor::array>& syncing) {
    laps_.mark(static_cast<std::size_t>(phase), syncing);
}

void Qwen4DecodeProfile::mark(Phase phase, const tensor::array& syncing,
                              const std::optional<tensor::array>& alsoSyncing) {
    // The list is built inside a function so that a timed mark pays for no vector or array copies.
    // It captures the parameters by reference, so it may run only while this call lasts.
    laps_.mark(static_cast<std::size_t>(phase), PhaseLapClock::Arrays([&] {
                   std::vector<tensor::array> arrays{syncing};
                   if (alsoSyncing) arrays.push_back(*alsoSyncing);
                   return arrays;
               }));
}

void Qwen4DecodeProfile::mark(Phase phase, const std::function<std::vector<tensor::array>()>& syncing) {
    laps_.mark(static_cast<std::size_t>(phase), syncing);
}

// Has to come before the mark that closes the surrounding interval. With 8 ms elapsed, 5 ms added
// to expertWait leave 3 ms for the next marked phase, and 10 ms added leave it 0.
void Qwen4DecodeProfile::add(Phase phase, std::uint64_t nanoseconds) {
    laps_.book(static_cast<std::size_t>(phase), nanoseconds);
}

void Qwen4DecodeProfile::addSyncs(std::int64_t count) {
    // Counts that arrive between tokens are dropped, because the summary divides this total by the
    // number of tokens.
    if (active()) syncs_ = saturatingAdd(syncs_, count);
}

void Qwen4DecodeProfile::addTileRequests(std::int64_t count) {
    if (active()) tileRequests_ = saturatingAdd(tileRequests_, count);
}

// A second call for the same layer replaces the first set rather than merging with it. Nothing is
// counted until endToken, so the last set given is the one that matters.
void Qwen4DecodeProfile::setRouting(std::int64_t layer, std::set<std::int64_t> experts) {
    if (active()) currentRouting_[layer] = std::move(experts);
}

void Qwen4DecodeProfile::endToken() {
    if (!active()) return;
    // Subtracting before the cast keeps the nanosecond difference exact: 7,000,000 becomes 0.007
    // s. Time between the last mark and this call is not part of the length.
    tokenSeconds_.push_back(static_cast<double>(laps_.last() - laps_.start()) / 1e9);
    laps_.close();
    // Runs before the token joins history_. Were it pushed first, each expert would find itself
    // there and count as reused.
    for (const auto& [layer, experts] : currentRouting_) {
        const auto size = static_cast<std::int64_t>(experts.size());
        // This total is the denominator of every reuse share, so experts of the first token, or of
        // a layer the previous token lacks, lower the shares without a chance to match.
        routedTotal_ = saturatingAdd(routedTotal_, size);
        if (!history_.empty()) {
            // Matched by layer because ids are compared only within one layer: expert 1 in layer 0
            // says nothing about expert 1 in layer 1.
            const auto previous = history_.back().find(layer);
            if (previous != history_.back().end()) {
                routedReuse_ = saturatingAdd(routedReuse_, overlap(experts, previous->second));
            }
        }
        // Each window is the union of its tokens' experts in this layer, so an expert counts once
        // per window however often it recurs, and a wider window never counts fewer than a
        // narrower one.
        for (std::size_t w = 0; w < reuseWindows.size(); ++w) {
            std::set<std::int64_t> seen;
            // Early tokens have less history than the window is wide. Without the clip the reverse
            // iterator would run past the end; with one earlier token, all five windows see just
            // that token.
            const auto reach = std::min(history_.size(), static_cast<std::size_t>(reuseWindows[w]));
            for (auto entry = history_.rbegin(); entry != history_.rbegin() + static_cast<std::ptrdiff_t>(reach);
                 ++entry) {
                const auto found = entry->find(layer);
                if (found != entry->end()) seen.insert(found->second.begin(), found->second.end());
            }
            reuseInWindow_[w] = saturatingAdd(reuseInWindow_[w], overlap(experts, seen));
        }
    }
    // Pushed even when no layer was routed, so windows are measured in tokens. The trim below
    // keeps 16 entries, the width of the widest window; a wider window would need a larger
    // historyLimit.
    history_.push_back(std::move(currentRouting_));
    // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
    currentRouting_.clear();
    while (history_.size() > historyLimit) history_.pop_front();
}

Qwen4DecodeProfile::Reads Qwen4DecodeProfile::Reads::perToken(const ReadPipelineCounters& stretch,
                                                              std::int64_t tokens) {
    // Zero tokens divide by one, which returns the counters undivided instead of infinities.
    const double divisor = static_cast<double>(std::max<std::int64_t>(tokens, 1));
    const ReadPipelineCounters::Kind& expert = stretch.kind(ReadKind::expert);
    const ReadPipelineCounters::Kind& dense = stretch.kind(ReadKind::dense);
    const ReadPipelineCounters::Kind& other = stretch.kind(ReadKind::other);
    Reads r;
    r.requests = static_cast<double>(stretch.requests()) / divisor;
    r.expertBytes = static_cast<double>(expert.bytesLanded) / divisor;
    // Reads of kind other are folded into the dense figure, as for the waits below: 200 and 100
    // bytes over 2 tokens give 150.
    r.denseBytes = static_cast<double>(dense.bytesLanded + other.bytesLanded) / divisor;
    r.busySeconds = stretch.busySeconds / divisor;
    r.overlapSeconds = stretch.overlapSeconds / divisor;
    r.waitSeconds = stretch.waitSeconds / divisor;
    r.expertWaitSeconds = expert.waitSeconds / divisor;
    r.denseWaitSeconds = (dense.waitSeconds + other.waitSeconds) / divisor;
    // A peak and a depth are levels, not sums, so they are not divided by the tokens.
    r.peakInFlight = stretch.peakInFlight;
    r.queueDepth = stretch.queueDepth;
    return r;
}

Qwen4DecodeProfile::Summary Qwen4DecodeProfile::summary(const std::optional<ReadPipelineCounters>& reads) const {
    Summary s;
    s.mode = mode_;
    s.tokens = static_cast<std::int64_t>(tokenSeconds_.size());
    // Only closed tokens have an entry in tokenSeconds_. With none, dividing by one leaves every
    // mean at zero or at its raw total.
    const double divisor = static_cast<double>(std::max<std::int64_t>(s.tokens, 1));
    double total = 0;
    for (const double seconds : tokenSeconds_) total += seconds;
    s.meanTokenSeconds = total / divisor;
    s.tokenSeconds = tokenSeconds_;
    s.phaseSeconds = laps_.phaseSeconds(divisor);
    s.syncsPerToken = static_cast<double>(syncs_) / divisor;
    s.forcedSyncsPerToken = static_cast<double>(laps_.forcedSyncs()) / divisor;
    s.tileRequestsPerToken = static_cast<double>(tileRequests_) / divisor;
    // The first token's experts are in the denominator too, so two tokens with identical routing
    // give 0.5, not 1.
    s.routedReuseFromPreviousToken = ratio(routedReuse_, routedTotal_);
    // The widths travel with the shares so that a reader can pair them by index; both follow the
    // order of reuseWindows.
    s.routedReuseWindows.assign(reuseWindows.begin(), reuseWindows.end());
    for (const auto count : reuseInWindow_) s.routedReuseInWindow.push_back(ratio(count, routedTotal_));
    // The counters must span the same tokens as this profile, since its own token count is the
    // divisor.
    if (reads) s.reads = Reads::perToken(*reads, s.tokens);
    return s;
}

namespace {

// Built once, on first use, and shared by encoding and decoding. A field added to Reads has to be
// listed here as well, or it is neither written nor restored.
const auto& readsKeys() {
    static const RecordKeys keys{
        recordKey("requests", &Qwen4DecodeProfile::Reads::requests),
        recordKey("expertBytes", &Qwen4DecodeProfile::Reads::expertBytes),
        recordKey("denseBytes", &Qwen4DecodeProfile::Reads::denseBytes),
        recordKey("busySeconds", &Qwen4DecodeProfile::Reads::busySeconds),
        recordKey("overlapSeconds", &Qwen4DecodeProfile::Reads::overlapSeconds),
        recordKey("waitSeconds", &Qwen4DecodeProfile::Reads::waitSeconds),
        recordKey("expertWaitSeconds", &Qwen4DecodeProfile::Reads::expertWaitSeconds),
        recordKey("denseWaitSeconds", &Qwen4DecodeProfile::Reads::denseWaitSeconds),
        recordKey("peakInFlight", &Qwen4DecodeProfile::Reads::peakInFlight),
        recordKey("queueDepth", &Qwen4DecodeProfile::Reads::queueDepth),
    };
    return keys;
}

// The same arrangement for Summary, whose mode and reads members have JSON forms of their own.
const auto& summaryKeys() {
    static const RecordKeys keys{
        recordKey("mode", &Qwen4DecodeProfile::Summary::mode),
        recordKey("tokens", &Qwen4DecodeProfile::Summary::tokens),
        recordKey("meanTokenSeconds", &Qwen4DecodeProfile::Summary::meanTokenSeconds),
        recordKey("tokenSeconds", &Qwen4DecodeProfile::Summary::tokenSeconds),
        recordKey("phaseSeconds", &Qwen4DecodeProfile::Summary::phaseSeconds),
        recordKey("syncsPerToken", &Qwen4DecodeProfile::Summary::syncsPerToken),
        recordKey("forcedSyncsPerToken", &Qwen4DecodeProfile::Summary::forcedSyncsPerToken),
        recordKey("tileRequestsPerToken", &Qwen4DecodeProfile::Summary::tileRequestsPerToken),
        recordKey("routedReuseFromPreviousToken", &Qwen4DecodeProfile::Summary::routedReuseFromPreviousToken),
        recordKey("routedReuseWindows", &Qwen4DecodeProfile::Summary::routedReuseWindows),
        recordKey("routedReuseInWindow", &Qwen4DecodeProfile::Summary::routedReuseInWindow),
        recordKey("reads", &Qwen4DecodeProfile::Summary::reads),
    };
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Qwen4DecodeProfile::Reads& reads) { readsKeys().encode(json, reads); }

// The record is decoded in full before the assignment, so a throw leaves `reads` as it was.
void from_json(const nlohmann::json& json, Qwen4DecodeProfile::Reads& reads) {
    reads = readsKeys().decode(StrictReader(json));
}

void to_json(nlohmann::json& json, const Qwen4DecodeProfile::Summary& s) { summaryKeys().encode(json, s); }

// Serves callers that already hold a StrictReader; from_json wraps its value in one and comes
// through here, so both decode by the same rules.
Qwen4DecodeProfile::Summary decodeQwen4DecodeProfileSummary(const StrictReader& reader) {
    return summaryKeys().decode(reader);
}

void from_json(const nlohmann::json& json, Qwen4DecodeProfile::Summary& s) {
    s = decodeQwen4DecodeProfileSummary(StrictReader(json));
}

}  // namespace corvane
