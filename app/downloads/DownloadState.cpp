/*
 * Turns transfer progress, errors and check phases into the values and phrases that the download
 * views show. A snapshot is built from the plan, overlaid with live progress when there is some,
 * and then carried inside those states that have one. An error passes through the interruption
 * reason, whose sentence becomes part of the interrupted state's status line. State and reason are
 * both variants: their texts are chosen by visitors that must cover each alternative, while the
 * snapshot and stopped-short queries test alternatives by hand. Nothing here changes a state once
 * it is made.
 */
#include "app/downloads/DownloadState.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "display-text/CVFormat.hpp"
#include "platform/paths/PathNormaliser.hpp"

namespace corvane {
namespace {

constexpr std::string_view emDashJoin = " \u2014 ";

// Without the clamp, a count of -1 would convert to the largest unsigned value and mark the whole
// plan as done.
std::uint64_t nonNegativeCount(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

// With no progress yet, the result holds the plan's totals, zero counts and no current file. Once
// progress exists its own byte total replaces the plan's, but filesTotal still comes from the
// plan.
ProgressSnapshot ProgressSnapshot::make(const std::optional<DownloadProgress>& progress, const DownloadPlan& plan) {
    ProgressSnapshot snapshot;
    snapshot.totalBytes = plan.totalBytes();
    snapshot.filesTotal = static_cast<std::int64_t>(plan.files.size());
    if (!progress) return snapshot;
    snapshot.totalBytes = progress->planTotalBytes;
    snapshot.verifiedBytes = progress->verifiedBytes;
    snapshot.fetchedUnverifiedBytes = progress->fetchedUnverifiedBytes;
    snapshot.inFlightBytes = progress->inFlightBytes;
    snapshot.networkBytes = progress->networkBytes;
    snapshot.wastedBytes = progress->wastedBytes;
    // Each count is at most 2^63 - 1 once negatives are 0, so the sum cannot overflow.
    const std::uint64_t fetched =
        nonNegativeCount(progress->filesVerified) + nonNegativeCount(progress->filesFetchedUnverified);
    // Capped at the plan's length: 3 verified and 2 fetched files in a plan of 4 give 4, which
    // also keeps the cast back to signed in range.
    snapshot.filesDone = static_cast<std::int64_t>(std::min<std::uint64_t>(fetched, plan.files.size()));
    if (!plan.files.empty()) {
        // The number of finished files serves as the index of the next one: with 2 of 5 done,
        // index 2 is the third file. When all 5 are done the index stays at 4, the last file,
        // instead of running past the end.
        const std::size_t index =
            std::min<std::size_t>(plan.files.size() - 1, static_cast<std::size_t>(snapshot.filesDone));
        snapshot.currentFilePath = plan.files[index].path;
        snapshot.currentFileBytes = plan.files[index].sizeBytes;
    }
    snapshot.currentFileOffset = progress->inFlightBytes;
    const double rate = progress->smoothedBytesPerSecond;
    // A rate that cannot be shown becomes 0, whereas an unusable remaining time below stays
    // absent.
    snapshot.bytesPerSecond = std::isfinite(rate) && !(rate < 0) ? rate : 0;
    if (const auto& eta = progress->estimatedTimeRemaining; eta && std::isfinite(*eta) && !(*eta < 0)) {
        snapshot.estimatedTimeRemaining = *eta;
    }
    return snapshot;
}

double ProgressSnapshot::fraction() const noexcept {
    std::uint64_t arrived = 0;
    // The second addition runs only if the first did not overflow; after an overflow, arrived
    // holds a wrapped value that must not be used.
    const bool overflowed = __builtin_add_overflow(verifiedBytes, fetchedUnverifiedBytes, &arrived) ||
                            __builtin_add_overflow(arrived, inFlightBytes, &arrived);
    // An empty plan counts as complete only if nothing arrived. The overflow test matters because
    // a wrapped sum can itself be 0, as with 2^63 + 2^63.
    if (totalBytes == 0) return arrived == 0 && !overflowed ? 1.0 : 0.0;
    if (overflowed) return 0.0;
    // Arrived bytes may exceed the total, hence the cap. For example, 30 verified, 10 fetched and
    // 10 in flight out of 200 give 0.25.
    return std::min(1.0, static_cast<double>(arrived) / static_cast<double>(totalBytes));
}

// Thermal is never produced here, as no error case maps to it; code that needs that reason has to
// build it directly.
std::optional<InterruptionReason> InterruptionReason::from(const DownloadError& error) {
    const auto& c = error.errorCase();
    if (const auto* space = std::get_if<DownloadError::InsufficientFreeSpace>(&c)) {
        const std::uint64_t available =
            space->availableBytes < 0 ? 0 : static_cast<std::uint64_t>(space->availableBytes);
        // Needing 10 bytes with 4 available gives a deficit of 6. The comparison comes first
        // because the unsigned subtraction would wrap if more were available than needed.
        return InterruptionReason{SpaceExhausted{space->needBytes > available ? space->needBytes - available : 0}};
    }
    if (std::holds_alternative<DownloadError::Transport>(c)) return InterruptionReason{Network{}};
    if (const auto* cut = std::get_if<DownloadError::Interrupted>(&c))
        return InterruptionReason{Transfer{cut->underlying}};
    if (const auto* lost = std::get_if<DownloadError::ScopeLost>(&c)) {
        // The name shown is the last component of the lost path. Normalising first drops a
        // trailing slash, which would otherwise leave filename() empty: "/media/disk/" gives
        // "disk".
        return InterruptionReason{
            VolumeDisappeared{std::filesystem::path(normalisePathLexically(lost->path)).filename().string()}};
    }
    return std::nullopt;
}

std::string InterruptionReason::message() const {
    struct Text {
        std::string operator()(const VolumeDisappeared& c) const { return c.volume + " disconnected."; }
        std::string operator()(const Transfer& c) const { return c.text; }
        std::string operator()(const SpaceExhausted& c) const {
            return "The volume ran out of room \u2014 short by " + CVFormat::bytes(c.deficit) + ".";
        }
        std::string operator()(const Network&) const { return "The network went away."; }
        std::string operator()(const Thermal&) const { return "The device is too hot to keep transferring."; }
    };
    // A new alternative without an overload in Text fails to compile, so no reason can be left
    // without a sentence.
    return std::visit(Text{}, value);
}

DownloadState DownloadState::failedUnavailable(std::string message) {
    return DownloadState{Failed{StorageCoreError::environmentUnavailable(std::move(message))}};
}

// Unlike the visitors, this chain gives no compile error for an alternative it omits: a new state
// carrying a snapshot would silently return nothing until added here.
std::optional<ProgressSnapshot> DownloadState::progressSnapshot() const {
    if (const auto* s = std::get_if<Active>(&value)) return s->snapshot;
    if (const auto* s = std::get_if<Paused>(&value)) return s->snapshot;
    if (const auto* s = std::get_if<Interrupted>(&value)) return s->snapshot;
    if (const auto* s = std::get_if<Verifying>(&value)) return s->snapshot;
    if (const auto* s = std::get_if<Cancelled>(&value)) return s->snapshot;
    return std::nullopt;
}

// Paused and Incomplete are not counted as stopping short.
bool DownloadState::hasStoppedShort() const noexcept {
    return std::holds_alternative<Interrupted>(value) || std::holds_alternative<Cancelled>(value) ||
           std::holds_alternative<Failed>(value);
}

// Interrupted, incomplete and failed add a detail after the dash, as in "interrupted — The network
// went away."; the other states are fixed phrases.
std::string DownloadState::statusLine() const {
    struct Line {
        std::string operator()(const Active&) const { return "downloading"; }
        std::string operator()(const Paused&) const { return "paused"; }
        std::string operator()(const Interrupted& s) const {
            return "interrupted" + std::string(emDashJoin) + s.reason.message();
        }
        std::string operator()(const Verifying&) const { return "verifying"; }
        std::string operator()(const Cancelled&) const { return "cancelled"; }
        std::string operator()(const Ready&) const { return "ready"; }
        std::string operator()(const Incomplete& s) const {
            return "incomplete" + std::string(emDashJoin) + std::to_string(s.missingFiles) + " files missing";
        }
        std::string operator()(const Failed& s) const { return "failed" + std::string(emDashJoin) + s.error.what(); }
        std::string operator()(const NotStarted&) const { return "not downloaded"; }
        std::string operator()(const ResolvingIndex&) const { return "resolving the index"; }
        std::string operator()(const AwaitingDestination&) const { return "waiting for a destination"; }
    };
    return std::visit(Line{}, value);
}

std::string DownloadState::verifyingText(const VerificationPhase& phase) {
    if (const auto* checking = std::get_if<VerificationPhase::Checking>(&phase.value)) {
        return "Checked " + CVFormat::integerFormatter(checking->filesChecked) + " of " +
               CVFormat::integerFormatter(checking->filesTotal) + " files against the published digests";
    }
    return "Checking file digests against the exact repository version\u2026";
}

// Names the file being worked on, not the number finished: 2 of 5 checked gives "file 3 of 5", and
// 5 of 5 stays at "file 5 of 5".
std::optional<std::string> DownloadState::verifyingFileText(const VerificationPhase& phase) {
    const auto* checking = std::get_if<VerificationPhase::Checking>(&phase.value);
    if (!checking) return std::nullopt;
    // filesChecked + 1 computed without overflow at the largest count.
    const std::int64_t next =
        checking->filesChecked < checking->filesTotal ? checking->filesChecked + 1 : checking->filesTotal;
    return "file " + CVFormat::integerFormatter(next) + " of " + CVFormat::integerFormatter(checking->filesTotal);
}

}  // namespace corvane
