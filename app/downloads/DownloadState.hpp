// What one model's transfer is doing as the download views show it: the state, the progress it
// carries, why a transfer stopped and where a closing check stands, with their display texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "hub/events/DownloadProgress.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

struct ProgressSnapshot {
    std::uint64_t totalBytes = 0;
    std::uint64_t verifiedBytes = 0;
    std::uint64_t fetchedUnverifiedBytes = 0;
    std::uint64_t inFlightBytes = 0;
    std::int64_t filesTotal = 0;
    std::int64_t filesDone = 0;
    std::optional<std::string> currentFilePath;
    std::uint64_t currentFileBytes = 0;
    std::uint64_t currentFileOffset = 0;
    double bytesPerSecond = 0;
    std::optional<double> estimatedTimeRemaining;
    std::uint64_t networkBytes = 0;
    std::uint64_t wastedBytes = 0;

    // The plan's totals, the progress's counts (files counted against the plan), the current file
    // by plan order; a rate or time that is not finite or is negative is dropped.
    static ProgressSnapshot make(const std::optional<DownloadProgress>& progress, const DownloadPlan& plan);

    // The share of the plan that has arrived, 0 to 1.
    double fraction() const noexcept;

    // Doubles compare numerically (a NaN rate equals nothing).
    bool operator==(const ProgressSnapshot&) const = default;
};

struct InterruptionReason {
    struct VolumeDisappeared {
        std::string volume;
        bool operator==(const VolumeDisappeared&) const = default;
    };
    struct Transfer {
        std::string text;
        bool operator==(const Transfer&) const = default;
    };
    struct SpaceExhausted {
        std::uint64_t deficit = 0;
        bool operator==(const SpaceExhausted&) const = default;
    };
    struct Network {
        bool operator==(const Network&) const = default;
    };
    struct Thermal {
        bool operator==(const Thermal&) const = default;
    };
    std::variant<VolumeDisappeared, Transfer, SpaceExhausted, Network, Thermal> value;

    // The reason a download error that interrupts a transfer gives: free space, transport, a cut
    // transfer or lost folder access; nothing for the other cases.
    static std::optional<InterruptionReason> from(const DownloadError& error);

    // One capitalised sentence with its full stop.
    std::string message() const;
    bool operator==(const InterruptionReason&) const = default;
};

struct VerificationPhase {
    struct Checking {
        std::int64_t filesChecked = 0;
        std::int64_t filesTotal = 0;
        std::uint64_t bytesChecked = 0;
        std::uint64_t bytesTotal = 0;
        bool operator==(const Checking&) const = default;
    };
    struct FileDigests {
        bool operator==(const FileDigests&) const = default;
    };
    std::variant<Checking, FileDigests> value;
    bool operator==(const VerificationPhase&) const = default;
};

struct DownloadState {
    struct Active {
        ProgressSnapshot snapshot;
        bool operator==(const Active&) const = default;
    };
    struct Paused {
        ProgressSnapshot snapshot;
        bool operator==(const Paused&) const = default;
    };
    struct Interrupted {
        ProgressSnapshot snapshot;
        InterruptionReason reason;
        bool operator==(const Interrupted&) const = default;
    };
    struct Verifying {
        VerificationPhase phase;
        ProgressSnapshot snapshot;
        bool operator==(const Verifying&) const = default;
    };
    struct Cancelled {
        ProgressSnapshot snapshot;
        bool operator==(const Cancelled&) const = default;
    };
    struct Ready {
        std::uint64_t measuredBytes = 0;
        std::int64_t fileCount = 0;
        bool operator==(const Ready&) const = default;
    };
    struct Incomplete {
        std::int64_t missingFiles = 0;
        std::uint64_t missingBytes = 0;
        bool operator==(const Incomplete&) const = default;
    };
    struct Failed {
        StorageCoreError error;
        bool operator==(const Failed&) const = default;
    };
    struct NotStarted {
        bool operator==(const NotStarted&) const = default;
    };
    struct ResolvingIndex {
        bool operator==(const ResolvingIndex&) const = default;
    };
    struct AwaitingDestination {
        bool operator==(const AwaitingDestination&) const = default;
    };
    std::variant<Active, Paused, Interrupted, Verifying, Cancelled, Ready, Incomplete, Failed, NotStarted,
                 ResolvingIndex, AwaitingDestination>
        value;

    // `failed` with the storage error environmentUnavailable carrying `message`.
    static DownloadState failedUnavailable(std::string message);

    // The snapshot of active, paused, interrupted, verifying and cancelled; nothing otherwise.
    std::optional<ProgressSnapshot> progressSnapshot() const;
    // Interrupted, cancelled or failed: a transfer that stopped short.
    bool hasStoppedShort() const noexcept;

    // A short lower-case phrase for lists and model pages.
    std::string statusLine() const;
    // The line shown while a check runs, and its file counter (none before any count).
    static std::string verifyingText(const VerificationPhase& phase);
    static std::optional<std::string> verifyingFileText(const VerificationPhase& phase);

    bool operator==(const DownloadState&) const = default;
};

}  // namespace corvane
