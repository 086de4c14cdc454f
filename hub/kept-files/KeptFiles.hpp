// What of a planned download already lies in a destination folder, found without the network
// and without reading file contents: the folder's state, and how many planned files are complete
// (right name, regular file, exact planned size) or can resume from a non-empty part file, with
// the bytes that saves. Nothing here fails: every problem is a destination case or a file that
// simply does not count.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "hub/plans/DownloadPlan.hpp"
#include "platform/files/FileFacts.hpp"

namespace corvane {

struct KeptFiles {
    struct Destination {
        // The path lies on a removable-media volume that is not mounted.
        struct VolumeNotMounted {
            std::string volume;
            bool operator==(const VolumeNotMounted&) const = default;
        };
        // The path cannot serve as the destination, or the plan or destination was refused.
        struct Unreadable {
            std::string reason;
            bool operator==(const Unreadable&) const = default;
        };
        struct Present {
            bool operator==(const Present&) const = default;
        };
        struct Missing {
            bool operator==(const Missing&) const = default;
        };
        std::variant<VolumeNotMounted, Unreadable, Present, Missing> value;

        // Present or missing: a folder a download can use or create.
        bool isAvailable() const noexcept;
        bool operator==(const Destination&) const = default;
    };

    Destination destination;
    std::int64_t plannedFileCount = 0;
    std::uint64_t plannedBytes = 0;  // saturating
    std::int64_t completeFileCount = 0;
    std::uint64_t completeBytes = 0;  // saturating
    std::int64_t partialFileCount = 0;
    std::uint64_t partialBytes = 0;  // saturating

    // Looks at `destination` (a folder path) for each planned file and its part file.
    KeptFiles(const DownloadPlan& plan, const std::string& destination, const FileFacts& files = systemFileFacts());
    // The plan's totals with nothing complete or partial.
    static KeptFiles nothingKept(Destination destination, const DownloadPlan& plan);

    std::int64_t keptFileCount() const noexcept { return completeFileCount + partialFileCount; }
    std::uint64_t keptBytes() const noexcept;  // saturating
    bool keepsNothing() const noexcept { return keptFileCount() == 0; }

    bool operator==(const KeptFiles&) const = default;

private:
    KeptFiles() = default;
};

inline constexpr std::string_view destinationNotADirectoryReason = "the destination path is not a directory";
inline constexpr std::string_view destinationNotReadableReason = "the destination directory is not readable";

// The state of a destination folder path ("." and ".." removed first).
KeptFiles::Destination validateDestinationDirectory(const std::string& destination,
                                                    const FileFacts& files = systemFileFacts());

// The name of the removable-media volume that `path` lies on when that volume is not among
// `mountedPaths` (mount points, compared after lexical normalisation); nothing otherwise. Volume
// paths are "/Volumes/<name>", "/media/<user>/<name>" and "/run/media/<user>/<name>" for the
// current user, and "/media/<name>" and "/mnt/<name>" otherwise.
std::optional<std::string> unmountedVolumeName(const std::string& path, const std::vector<std::string>& mountedPaths,
                                               const std::string& userName);
// The same against this process's mount table and user.
std::optional<std::string> unmountedVolumeName(const std::string& path);

std::ostream& operator<<(std::ostream& stream, const KeptFiles::Destination& destination);
void PrintTo(const KeptFiles& kept, std::ostream* stream);

}  // namespace corvane
