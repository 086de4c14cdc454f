// Pass records of the decode profile: laps, carves and counts under the profile's lock, and the JSON form.
#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"

#include <cmath>
#include <utility>

#include "runners/documents/RecordKeys.hpp"
#include "runners/profile/ProfileModeNames.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

// Turns boundary marks and separately measured times into a list of finished passes. beginPass
// zeroes the counters and opens the lap clock, mark and the booking calls feed it, and endPass
// copies both into a Pass, while abandonPass closes the clock and copies nothing. Lap state,
// counters and finished passes sit behind one mutex, which the private book expects its caller to
// hold. The names below are looked up by enum value, so their order has to follow Phase exactly.
// JSON goes through two key tables, each used for writing and reading.
constexpr std::array<std::string_view, DeepSeekV41DecodeProfileRecorder::phaseCount> phaseNames{"engramHash",
                                                                                                "engramRead",
                                                                                                "embedding",
                                                                                                "densePread",
                                                                                                "denseReadAheadWait",
                                                                                                "denseAdoption",
                                                                                                "blockLoadOther",
                                                                                                "engram",
                                                                                                "attentionMix",
                                                                                                "attention",
                                                                                                "feedForwardMix",
                                                                                                "router",
                                                                                                "expertQueue",
                                                                                                "expertWait",
                                                                                                "expertCopy",
                                                                                                "expertOperands",
                                                                                                "expertGatherWait",
                                                                                                "expertHost",
                                                                                                "expertProducts",
                                                                                                "feedForwardExpand",
                                                                                                "blockRelease",
                                                                                                "blockProgress",
                                                                                                "finalNorm",
                                                                                                "headRead",
                                                                                                "head",
                                                                                                "logitsReadback",
                                                                                                "greedy"};

// The cast comes before the division: in integers, 68 ns would divide to 0 instead of 6.8e-8 s.
double seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

std::size_t index(DeepSeekV41DecodeProfileRecorder::Phase phase) { return static_cast<std::size_t>(phase); }

}  // namespace

// A value outside the enum throws std::out_of_range from at() instead of reading past the table.
std::string_view DeepSeekV41DecodeProfileRecorder::name(Phase phase) { return phaseNames.at(index(phase)); }

// An empty clock falls back to the monotonic one. laps_ is built from the member clock_, because
// the parameter may already be moved from; this relies on clock_ being declared before laps_. Laps
// and timeBudgetCheck therefore read the same kind of time.
DeepSeekV41DecodeProfileRecorder::DeepSeekV41DecodeProfileRecorder(DeepSeekV41ProfileMode mode, Clock clock)
    : mode_(mode),
      clock_(clock ? std::move(clock) : Clock(&MonotonicClock::nowNanoseconds)),
      laps_(phaseNames, forcedProfile(mode), clock_) {}

bool DeepSeekV41DecodeProfileRecorder::active() const {
    const std::lock_guard guard(lock_);
    return laps_.active();
}

void DeepSeekV41DecodeProfileRecorder::beginPass(std::int64_t tokens) {
    const std::lock_guard guard(lock_);
    passTokens_ = tokens;
    // The clock is cleared before it is opened, so laps and carves of a discarded pass don't leak
    // into this one. Zeroing the counters in the same locked section also drops staging and budget
    // checks booked since the last pass ended.
    laps_.clear();
    densePreads_ = 0;
    densePreadBytes_ = 0;
    densePreadNanoseconds_ = 0;
    budgetChecks_ = 0;
    budgetCheckNanoseconds_ = 0;
    stagedBytes_ = 0;
    stagedNanoseconds_ = 0;
    laps_.open();
}

// The callback runs on the calling thread and only in the mode forced; a timed profile never pays
// for building the vector. Since the lock is not yet held, the callback may itself call the
// recorder.
void DeepSeekV41DecodeProfileRecorder::mark(Phase phase, const Arrays& arrays) {
    // The arrays are gathered before the lock is taken; their evaluation, inside the lap, holds it.
    std::vector<tensor::array> built = laps_.forced() && arrays ? arrays() : std::vector<tensor::array>{};
    const std::lock_guard guard(lock_);
    laps_.mark(index(phase), built);
}

// Takes no lock because its callers already hold it, and std::mutex is not recursive: locking here
// would deadlock them.
void DeepSeekV41DecodeProfileRecorder::book(Phase phase, std::uint64_t nanoseconds) {
    laps_.book(index(phase), nanoseconds);
}

void DeepSeekV41DecodeProfileRecorder::carve(Phase phase, std::uint64_t nanoseconds) {
    const std::lock_guard guard(lock_);
    book(phase, nanoseconds);
}

void DeepSeekV41DecodeProfileRecorder::carveMetrics(const DeepSeekV4PhaseMetrics& before,
                                                    const DeepSeekV4PhaseMetrics& after,
                                                    std::span<const MetricCarve> carves) {
    // One lock spans the whole batch, so a mark from another thread can't close a lap between two
    // of its carves.
    const std::lock_guard guard(lock_);
    for (const auto& [phase, field] : carves) {
        // Two entries may name the same phase, and their growth adds up: 2e-6 s and 1e-6 s book
        // 3000 ns.
        const double grown = after.*field - before.*field;
        // Only finite growth inside the counters' range books; a field that went back books nothing.
        if (!(grown > 0) || !std::isfinite(grown) || grown >= 1.8e10) continue;
        book(phase, MonotonicClock::nanoseconds(grown));
    }
}

void DeepSeekV41DecodeProfileRecorder::recordDensePread(std::int64_t bytes, std::uint64_t nanoseconds) {
    const std::lock_guard guard(lock_);
    // Outside a pass the read is dropped whole, so the count, the bytes and the phase time stay in
    // step.
    if (!laps_.active()) return;
    ++densePreads_;
    // The sign is tested before the cast, since -1 would turn into 2^64 - 1 bytes.
    if (bytes >= 0) densePreadBytes_ += static_cast<std::uint64_t>(bytes);
    densePreadNanoseconds_ += nanoseconds;
    book(Phase::densePread, nanoseconds);
}

// Adds to the counters even with no pass open; such amounts vanish at the next beginPass. The time
// is not booked into a phase, so it stays inside whichever lap it overlaps.
void DeepSeekV41DecodeProfileRecorder::recordStaged(std::uint64_t bytes, std::uint64_t nanoseconds) {
    const std::lock_guard guard(lock_);
    stagedBytes_ += bytes;
    stagedNanoseconds_ += nanoseconds;
}

// Like staging, a check is a tally beside the phases and takes nothing off the current lap.
// timeBudgetCheck calls this after its body has finished, so the lock isn't held while the body
// runs.
void DeepSeekV41DecodeProfileRecorder::recordBudgetCheck(std::uint64_t nanoseconds) {
    const std::lock_guard guard(lock_);
    ++budgetChecks_;
    budgetCheckNanoseconds_ += nanoseconds;
}

void DeepSeekV41DecodeProfileRecorder::record(std::string_view phase, std::uint64_t nanoseconds) {
    const std::lock_guard guard(lock_);
    // The lookup already yields the position in phaseNames, so it goes straight to the lap clock
    // without passing through Phase.
    if (const auto named = laps_.phaseIndex(phase)) laps_.book(*named, nanoseconds);
}

void DeepSeekV41DecodeProfileRecorder::abandonPass() noexcept {
    const std::lock_guard guard(lock_);
    // Closing is enough: a later endPass finds the clock inactive and returns, and the leftover
    // counters are zeroed by the next beginPass.
    laps_.close();
}

void DeepSeekV41DecodeProfileRecorder::endPass() {
    const std::lock_guard guard(lock_);
    if (!laps_.active()) return;
    // Read under the lock and before the pass is assembled, so the copying below isn't counted in
    // its duration.
    const std::uint64_t end = laps_.now();
    // The start, phase times and sync count are still read after this call, so closing the clock
    // has to leave them in place.
    laps_.close();
    Pass pass;
    pass.tokens = passTokens_;
    // Spans the whole pass, including time after the last mark, which belongs to no phase. Carves
    // from other threads can in turn push the phase sum above this figure.
    pass.seconds = seconds(end - laps_.start());
    pass.phaseSeconds = laps_.phaseSeconds();
    pass.forcedSyncs = laps_.forcedSyncs();
    pass.densePreads = densePreads_;
    pass.densePreadBytes = densePreadBytes_;
    pass.densePreadSeconds = seconds(densePreadNanoseconds_);
    // Both staging fields are set even when nothing was staged, so a pass recorded here holds 0,
    // and an empty optional can only come from elsewhere, such as a JSON record without the key.
    pass.stagedBytes = stagedBytes_;
    pass.stagedSeconds = seconds(stagedNanoseconds_);
    pass.budgetChecks = budgetChecks_;
    pass.budgetCheckSeconds = seconds(budgetCheckNanoseconds_);
    passes_.push_back(std::move(pass));
}

DeepSeekV41DecodeProfileRecorder::Record DeepSeekV41DecodeProfileRecorder::record() const {
    Record record;
    record.mode = mode_;
    record.phases.assign(phaseNames.begin(), phaseNames.end());
    // Only the finished passes need the lock; the mode and the phase names don't change after
    // construction. The caller gets a copy, without the pass still open.
    const std::lock_guard guard(lock_);
    record.passes = passes_;
    return record;
}

namespace {

// Writing and reading share this table, so a field added to Pass without an entry here would be
// lost in JSON. The static is built once, on first use, and C++ makes that initialisation
// thread-safe.
const auto& profilePassKeys() {
    using P = DeepSeekV41DecodeProfileRecorder::Pass;
    static const RecordKeys keys{
        recordKey("tokens", &P::tokens),
        recordKey("seconds", &P::seconds),
        recordKey("phaseSeconds", &P::phaseSeconds),
        recordKey("forcedSyncs", &P::forcedSyncs),
        recordKey("densePreads", &P::densePreads),
        recordKey("densePreadBytes", &P::densePreadBytes),
        recordKey("densePreadSeconds", &P::densePreadSeconds),
        recordKey("stagedBytes", &P::stagedBytes),
        recordKey("stagedSeconds", &P::stagedSeconds),
        recordKey("budgetChecks", &P::budgetChecks),
        recordKey("budgetCheckSeconds", &P::budgetCheckSeconds),
    };
    return keys;
}

const auto& profileRecordKeys() {
    using R = DeepSeekV41DecodeProfileRecorder::Record;
    static const RecordKeys keys{recordKey("mode", &R::mode), recordKey("phases", &R::phases),
                                 recordKey("passes", &R::passes)};
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const DeepSeekV41DecodeProfileRecorder::Pass& pass) {
    profilePassKeys().encode(json, pass);
}

void from_json(const nlohmann::json& json, DeepSeekV41DecodeProfileRecorder::Pass& pass) {
    // The result is assigned only after decoding succeeds, so an exception leaves the target as it
    // was.
    pass = profilePassKeys().decode(StrictReader(json));
}

void to_json(nlohmann::json& json, const DeepSeekV41DecodeProfileRecorder::Record& record) {
    profileRecordKeys().encode(json, record);
}

void from_json(const nlohmann::json& json, DeepSeekV41DecodeProfileRecorder::Record& record) {
    record = profileRecordKeys().decode(StrictReader(json));
}

}  // namespace corvane
