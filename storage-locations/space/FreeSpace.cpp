/*
 * Turns a volume's reported capacity into a verdict: fits with spare bytes, refused with a
 * download error, or unknown with a reason. Both public verdict functions end in the same judging
 * step, one fed from a path snapshot and the other from figures already measured. The remaining
 * functions copy the snapshot into FreeSpace and carry that to and from JSON.
 */
#include "storage-locations/space/FreeSpace.hpp"

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// Picks one capacity figure, then compares it with required plus headroom. With 5 GB required, 2
// GB headroom and a figure of 8 GB, it fits with 1 GB to spare; a figure of exactly 7 GB still
// fits, with 0 spare.
SpaceVerdict judge(std::uint64_t required, std::uint64_t headroom, std::optional<std::int64_t> important,
                   std::optional<std::int64_t> available, const std::string& location,
                   const std::optional<std::string>& volume) {
    std::int64_t figure = 0;
    // A figure of zero or below here counts as not reported, so the plain available figure decides
    // instead.
    if (important && *important > 0) {
        figure = *important;
    } else if (!available) {
        return {SpaceVerdict::Unknown{"the volume behind '" + location +
                                      "' reported no available capacity, so its free space is not known"}};
    } else if (*available < 0) {
        return {SpaceVerdict::Unknown{"the volume behind '" + location +
                                      "' reported a negative available capacity, so its free space is not usable"}};
    } else {
        // Zero is accepted as a real measurement: a full volume leads to a refusal, not to an
        // unknown verdict.
        figure = *available;
    }
    const auto refused = [&] {
        return SpaceVerdict{SpaceVerdict::Refused{
            DownloadError(DownloadError::InsufficientFreeSpace{required, headroom, figure, volume})}};
    };
    const auto need = checkedAdd(required, headroom);
    // A sum too large for 64 bits is more than any volume could report, so it is refused instead
    // of wrapping to a small number.
    if (!need) return refused();
    // The branches above leave figure at zero or more, so the cast to unsigned keeps its value.
    const auto availableBytes = static_cast<std::uint64_t>(figure);
    if (availableBytes < *need) return refused();
    // The subtraction cannot wrap after the check above, and its result is at most figure, so it
    // fits the signed type.
    return {SpaceVerdict::Fits{static_cast<std::int64_t>(availableBytes - *need)}};
}

}  // namespace

// The values are matched to fields by position. The three byte counts share one type, so swapping
// two of them would still compile.
FreeSpace FreeSpace::fromStorageInfo(const StorageInfo& info) {
    return FreeSpace{info.volumeAvailableBytesForImportantUsage,
                     info.volumeAvailableBytes,
                     info.volumeTotalBytes,
                     info.volumeName,
                     info.volumeIsReadOnly.value_or(false),
                     info.volumeIsRemovable.value_or(false),
                     info.volumeIsInternal};
}

std::optional<std::int64_t> FreeSpace::usableBytes(std::optional<std::int64_t> optimistic,
                                                   std::optional<std::int64_t> dependable) {
    // Same preference as in the verdict, but a negative dependable figure is passed on here, not
    // turned into an unknown.
    if (optimistic && *optimistic > 0) return optimistic;
    return dependable;
}

FreeSpace FreeSpace::decode(const StrictReader& reader) {
    return FreeSpace{reader.optionalInt64("optimisticBytes"),
                     reader.optionalInt64("dependableBytes"),
                     reader.optionalInt64("totalBytes"),
                     reader.optionalString("volumeName"),
                     reader.boolean("isReadOnly"),
                     reader.boolean("isRemovable"),
                     reader.optionalBoolean("isInternal")};
}

// Absent optionals leave their key out instead of writing null, while the two plain flags are
// written in every case.
void to_json(nlohmann::json& json, const FreeSpace& value) {
    json = nlohmann::json{{"isReadOnly", value.isReadOnly}, {"isRemovable", value.isRemovable}};
    if (value.optimisticBytes) json["optimisticBytes"] = *value.optimisticBytes;
    if (value.dependableBytes) json["dependableBytes"] = *value.dependableBytes;
    if (value.totalBytes) json["totalBytes"] = *value.totalBytes;
    if (value.volumeName) json["volumeName"] = *value.volumeName;
    if (value.isInternal) json["isInternal"] = *value.isInternal;
}

SpaceVerdict SpaceVerdict::forStorageInfo(std::uint64_t requiredBytes, const StorageInfo& info,
                                          std::uint64_t headroomBytes) {
    // An absent flag does not equal true, so a volume that does not say whether it is read-only
    // goes on to the byte check.
    if (info.volumeIsReadOnly == true) {
        return {Refused{DownloadError(DownloadError::DestinationIsReadOnlyVolume{info.resolvedPath})}};
    }
    return judge(requiredBytes, headroomBytes, info.volumeAvailableBytesForImportantUsage, info.volumeAvailableBytes,
                 info.resolvedPath, info.volumeName);
}

SpaceVerdict SpaceVerdict::make(std::uint64_t requiredBytes, std::uint64_t headroomBytes, const FreeSpace& space,
                                const std::string& location) {
    return judge(requiredBytes, headroomBytes, space.optimisticBytes, space.dependableBytes, location,
                 space.volumeName);
}

}  // namespace corvane
