// Conversion of member names between camelCase and snake_case, with the rule that keeps a run of
// capitals as one word: peakResidentBytes -> peak_resident_bytes, sourceID -> source_id,
// decodedGBPerSecond -> decoded_gb_per_second, p50Us -> p50_us.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

// A word boundary falls before each upper-case letter; a run of upper-case letters is one word,
// except that when a lower-case letter follows the run, the run's last capital begins the next
// word. Words are lower-cased and joined with "_". Leading and trailing underscores are kept.
// Letters are classified as ASCII; other bytes belong to the word they are in.
std::string toSnakeCase(std::string_view name);

// The reverse direction: the pieces between underscores are joined, the first lower-cased and the
// others capitalised (first letter upper-case, the rest lower-case); a name without an inner
// underscore is returned unchanged. Where `knownNames` holds a name whose snake_case form equals
// the text, that name is returned instead, so names with capital runs (sourceID) come back intact.
std::string fromSnakeCase(std::string_view text, const std::vector<std::string>& knownNames = {});

// Copies of a JSON value with every object key (at every depth) converted.
nlohmann::json withSnakeCaseKeys(const nlohmann::json& value);
nlohmann::json withCamelCaseKeys(const nlohmann::json& value, const std::vector<std::string>& knownNames = {});

}  // namespace corvane
