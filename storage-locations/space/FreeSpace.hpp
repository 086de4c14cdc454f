// What a volume reports about its capacity, how many bytes must stay free beyond a download, and
// whether a number of bytes fits on a volume (with the reason when it does not or cannot be known).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "hub/errors/DownloadError.hpp"
#include "platform/json/StrictReader.hpp"
#include "storage/environment/StorageInfo.hpp"

namespace corvane {

struct FreeSpace {
    std::optional<std::int64_t> optimisticBytes;
    std::optional<std::int64_t> dependableBytes;
    std::optional<std::int64_t> totalBytes;
    std::optional<std::string> volumeName;
    bool isReadOnly = false;
    bool isRemovable = false;
    std::optional<bool> isInternal;

    // Absent read-only and removable flags count as false; isInternal stays as reported.
    static FreeSpace fromStorageInfo(const StorageInfo& info);

    // The optimistic figure when present and above 0, else the dependable one.
    static std::optional<std::int64_t> usableBytes(std::optional<std::int64_t> optimistic,
                                                   std::optional<std::int64_t> dependable);
    std::optional<std::int64_t> usableBytes() const { return usableBytes(optimisticBytes, dependableBytes); }
    // Not reported as external (true or absent) and not removable.
    bool isFixedInternal() const noexcept { return isInternal != false && !isRemovable; }

    bool operator==(const FreeSpace&) const = default;
    static FreeSpace decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const FreeSpace& value);

struct FreeSpaceHeadroom {
    static constexpr std::uint64_t reducedBytes = 2'000'000'000;
    static constexpr std::uint64_t standardBytes = 8'589'934'592;

    static std::uint64_t bytes(bool isFixedInternal, bool reducedHeadroom) {
        return isFixedInternal && reducedHeadroom ? reducedBytes : standardBytes;
    }
    static std::uint64_t bytes(const FreeSpace& space, bool reducedHeadroom) {
        return bytes(space.isFixedInternal(), reducedHeadroom);
    }
};

class SpaceVerdict {
public:
    struct Fits {
        std::int64_t spareBytes = 0;
        bool operator==(const Fits&) const = default;
    };
    struct Refused {
        DownloadError error;
        bool operator==(const Refused&) const = default;
    };
    struct Unknown {
        std::string reason;
        bool operator==(const Unknown&) const = default;
    };
    std::variant<Fits, Refused, Unknown> value;

    bool isFit() const noexcept { return std::holds_alternative<Fits>(value); }
    bool operator==(const SpaceVerdict&) const = default;

    // From one snapshot of the destination path: a read-only volume is refused before its bytes
    // are looked at; otherwise the bytes are judged as below with the snapshot's figures.
    static SpaceVerdict forStorageInfo(std::uint64_t requiredBytes, const StorageInfo& info,
                                       std::uint64_t headroomBytes);
    // From figures already measured (no read-only step); `location` names the volume in reasons.
    static SpaceVerdict make(std::uint64_t requiredBytes, std::uint64_t headroomBytes, const FreeSpace& space,
                             const std::string& location);
};

}  // namespace corvane
