// How one layer's dense tensors reached the decode thread under deterministic read-ahead.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

enum class DeterministicReadAheadOutcome {
    serial,   // read by the decode thread; there is no stager
    staged,   // a staged copy was collected
    skipped,  // read by the decode thread: the schedule chose not to stage the layer
    pinned,   // from the pinned-layer cache
    missed,   // read by the decode thread although the schedule did not skip the layer
};

// "serial", "staged", "skipped", "pinned", "missed".
std::string_view rawValue(DeterministicReadAheadOutcome outcome);
std::optional<DeterministicReadAheadOutcome> deterministicReadAheadOutcomeFromRawValue(std::string_view text);

std::ostream& operator<<(std::ostream& out, DeterministicReadAheadOutcome outcome);

void to_json(nlohmann::json& json, DeterministicReadAheadOutcome outcome);
// Throws StrictReadError for anything but one of the five strings.
void from_json(const nlohmann::json& json, DeterministicReadAheadOutcome& outcome);

}  // namespace corvane
