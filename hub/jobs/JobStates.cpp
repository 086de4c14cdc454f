/*
 * Converts job states, storage facts and preflights between their C++ types and JSON. States
 * travel as raw names: one table serves both directions, and decodeJobState adds the failure for
 * unknown text. Each struct has a decode that reads through StrictReader and a to_json that writes
 * the same keys, so a key renamed on one side must be renamed on the other. A preflight nests a
 * storage snapshot and a list of refusals, and hands both to their own converters.
 */
#include "hub/jobs/JobStates.hpp"

#include <array>

namespace corvane {

namespace {

// The order must match the enumerators of JobState, because the position is the state's numeric
// value: "verifying" sits at index 3 and JobState::verifying is 3. A new state needs its name at
// the same position here, and the array size raised.
constexpr std::array<std::string_view, 7> stateNames{"planned",  "running", "paused",   "verifying",
                                                     "finished", "failed",  "cancelled"};

// Writes no key for an empty optional, rather than a null.
template <typename T>
void putIfPresent(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

}  // namespace

// Indexes without a bounds check, so the state must be one of the declared enumerators.
std::string_view rawName(JobState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<JobState> jobStateFromRaw(std::string_view text) {
    for (std::size_t i = 0; i < stateNames.size(); ++i) {
        if (stateNames[i] == text) return static_cast<JobState>(i);
    }
    return std::nullopt;
}

JobState decodeJobState(const StrictReader& reader) {
    const auto state = jobStateFromRaw(reader.string());
    // The next line dereferences state, so this call must not return when the text matched no
    // name.
    if (!state) reader.fail("the raw name of a job state");
    return *state;
}

void to_json(nlohmann::json& json, JobState state) { json = std::string(rawName(state)); }

StorageInfoSnapshot StorageInfoSnapshot::decode(const StrictReader& reader) {
    StorageInfoSnapshot s;
    s.resolvedPath = reader.string("resolvedPath");
    s.volumeName = reader.optionalString("volumeName");
    s.volumeMountPath = reader.optionalString("volumeMountPath");
    s.filesystemType = reader.optionalString("filesystemType");
    s.volumeTotalBytes = reader.optionalInt64("volumeTotalBytes");
    s.volumeAvailableBytes = reader.optionalInt64("volumeAvailableBytes");
    s.volumeAvailableBytesForImportantUsage = reader.optionalInt64("volumeAvailableBytesForImportantUsage");
    s.isReadOnly = reader.optionalBoolean("isReadOnly");
    s.isRemovable = reader.optionalBoolean("isRemovable");
    s.pathIsWritable = reader.boolean("pathIsWritable");
    return s;
}

DownloadPreflight DownloadPreflight::decode(const StrictReader& reader) {
    DownloadPreflight p;
    p.destination = reader.string("destination");
    p.storage = StorageInfoSnapshot::decode(reader.member("storage"));
    p.requiredBytes = reader.uint64("requiredBytes");
    p.alreadyPresentBytes = reader.uint64("alreadyPresentBytes");
    p.headroomBytes = reader.uint64("headroomBytes");
    p.dependableFreeBytes = reader.optionalInt64("dependableFreeBytes");
    p.fits = reader.boolean("fits");
    // The refusals member is read even when fits is true; an empty list then leaves the vector
    // empty. Order is kept.
    for (const auto& element : reader.member("refusals").elements())
        p.refusals.push_back(DownloadError::decode(element));
    p.estimatedDuration = reader.optionalNumber("estimatedDuration");
    return p;
}

void to_json(nlohmann::json& json, const StorageInfoSnapshot& value) {
    json = nlohmann::json{{"resolvedPath", value.resolvedPath}, {"pathIsWritable", value.pathIsWritable}};
    putIfPresent(json, "volumeName", value.volumeName);
    putIfPresent(json, "volumeMountPath", value.volumeMountPath);
    putIfPresent(json, "filesystemType", value.filesystemType);
    putIfPresent(json, "volumeTotalBytes", value.volumeTotalBytes);
    putIfPresent(json, "volumeAvailableBytes", value.volumeAvailableBytes);
    putIfPresent(json, "volumeAvailableBytesForImportantUsage", value.volumeAvailableBytesForImportantUsage);
    putIfPresent(json, "isReadOnly", value.isReadOnly);
    putIfPresent(json, "isRemovable", value.isRemovable);
}

void to_json(nlohmann::json& json, const DownloadPreflight& value) {
    // The storage and refusals values are converted by the to_json overloads of their own types.
    // The two optional values are added afterwards, so that they can be left out.
    json = nlohmann::json{{"destination", value.destination},
                          {"storage", value.storage},
                          {"requiredBytes", value.requiredBytes},
                          {"alreadyPresentBytes", value.alreadyPresentBytes},
                          {"headroomBytes", value.headroomBytes},
                          {"fits", value.fits},
                          {"refusals", value.refusals}};
    putIfPresent(json, "dependableFreeBytes", value.dependableFreeBytes);
    putIfPresent(json, "estimatedDuration", value.estimatedDuration);
}

}  // namespace corvane
