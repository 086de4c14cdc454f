// What a stopped or running transfer left on its drive, in the six situations the pages speak
// about, and the shared sentences of it: the summary sentence, the file position and the
// reconnect hint, plus a catalog row's note on how a model runs here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/downloads/DownloadState.hpp"
#include "catalog/fitness/PlatformFitness.hpp"
#include "hub/kept-files/KeptFiles.hpp"

namespace corvane {

struct KeptFilesSummary {
    struct DriveNotConnected {
        std::string volume;
        bool operator==(const DriveNotConnected&) const = default;
    };
    struct FolderUnreadable {
        std::string reason;
        bool operator==(const FolderUnreadable&) const = default;
    };
    struct Kept {
        std::int64_t completeFiles = 0;
        std::int64_t partialFiles = 0;
        std::uint64_t bytes = 0;
        bool operator==(const Kept&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct NeverReachedDrive {
        bool operator==(const NeverReachedDrive&) const = default;
    };
    struct NothingLeft {
        bool operator==(const NothingLeft&) const = default;
    };
    std::variant<DriveNotConnected, FolderUnreadable, Kept, Checking, NeverReachedDrive, NothingLeft> value;

    // The controller's kept files and destination path (both absent without a controller).
    static KeptFilesSummary make(const std::optional<KeptFiles>& keptFiles,
                                 const std::optional<std::string>& destinationPath);

    const Kept* kept() const noexcept { return std::get_if<Kept>(&value); }
    bool operator==(const KeptFilesSummary&) const = default;
};

// The texts of a model row that other pages share.
struct ModelRow {
    // The summary as one sentence.
    static std::string transferStateText(const KeptFilesSummary& summary);
    // "file N of T" when the snapshot stands at the kept complete files; absent otherwise.
    static std::optional<std::string> filePositionText(const KeptFilesSummary& summary,
                                                       const std::optional<ProgressSnapshot>& progress);
    // What to do so that a stopped transfer can continue; absent when nothing would help.
    static std::optional<std::string> reconnectText(const KeptFilesSummary& summary);
    // The note of a catalog row: limits and the last measured seconds per token.
    static std::optional<std::string> fitnessText(PlatformFitness::Verdict verdict,
                                                  std::optional<double> secondsPerToken);
    // The seconds of one token as the fitness note writes them: "%.2f s" below a second (the clock
    // form would read 0:00), the clock form from there on.
    static std::string tokenTimeText(double seconds);
};

}  // namespace corvane
