/*
 * Turns outcomes into text and back through one table, which printing, JSON writing and JSON
 * reading share, so the forms cannot drift apart.
 */
#include "experts/readahead/DeterministicReadAheadOutcome.hpp"

#include <array>
#include <utility>

#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

// A new outcome needs a row here, a larger array size and a place in the message of from_json.
constexpr std::array<std::pair<DeterministicReadAheadOutcome, std::string_view>, 5> outcomeNames{{
    {DeterministicReadAheadOutcome::serial, "serial"},
    {DeterministicReadAheadOutcome::staged, "staged"},
    {DeterministicReadAheadOutcome::skipped, "skipped"},
    {DeterministicReadAheadOutcome::pinned, "pinned"},
    {DeterministicReadAheadOutcome::missed, "missed"},
}};

}  // namespace

std::string_view rawValue(DeterministicReadAheadOutcome outcome) {
    for (const auto& [value, name] : outcomeNames) {
        if (value == outcome) return name;
    }
    // Reached only by a value without a row in the table.
    return "serial";
}

std::optional<DeterministicReadAheadOutcome> deterministicReadAheadOutcomeFromRawValue(std::string_view text) {
    for (const auto& [value, name] : outcomeNames) {
        // The match is exact and case-sensitive: "Staged" finds nothing.
        if (name == text) return value;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, DeterministicReadAheadOutcome outcome) { return out << rawValue(outcome); }

void to_json(nlohmann::json& json, DeterministicReadAheadOutcome outcome) { json = std::string(rawValue(outcome)); }

void from_json(const nlohmann::json& json, DeterministicReadAheadOutcome& outcome) {
    const StrictReader reader(json);
    const auto value = deterministicReadAheadOutcomeFromRawValue(reader.string());
    // The call has to throw, because the next line dereferences the empty optional otherwise.
    if (!value) reader.fail("one of \"serial\", \"staged\", \"skipped\", \"pinned\", \"missed\"");
    outcome = *value;
}

}  // namespace corvane
