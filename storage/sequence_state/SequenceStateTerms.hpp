// Placement terms: what keeping a store's sequence state in a given way costs in resident,
// stored, read, written and transient bytes, and the request that names the state's size and
// the run's shape.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

enum class SequencePlacementKind { resident, paged, tiered };

std::string_view sequencePlacementText(SequencePlacementKind kind);
// The kind of a coded text, or nothing for any other text.
std::optional<SequencePlacementKind> sequencePlacementFromText(std::string_view text);

class SequenceStateTermsRequest {
public:
    // Every given count must be 0 or more; else invalidOperation("terms asked for ...").
    SequenceStateTermsRequest(std::int64_t positions, std::int64_t passPositions,
                              std::optional<std::int64_t> selectedRecordsPerToken);

    std::int64_t positions() const noexcept { return positions_; }
    std::int64_t passPositions() const noexcept { return passPositions_; }
    // Absent: every record the stream holds.
    std::optional<std::int64_t> selectedRecordsPerToken() const noexcept { return selectedRecordsPerToken_; }

    bool operator==(const SequenceStateTermsRequest&) const = default;

private:
    std::int64_t positions_ = 0;
    std::int64_t passPositions_ = 0;
    std::optional<std::int64_t> selectedRecordsPerToken_;
};

struct SequenceStateTerms {
    SequencePlacementKind placement = SequencePlacementKind::resident;
    std::uint64_t residentBytes = 0;
    std::uint64_t storedBytes = 0;
    std::uint64_t readBytesPerToken = 0;
    std::uint64_t readsPerToken = 0;
    std::uint64_t writeBytesPerCommittedPosition = 0;
    std::uint64_t transientBytes = 0;

    bool operator==(const SequenceStateTerms&) const = default;
};

void to_json(nlohmann::json& json, SequencePlacementKind kind);
void from_json(const nlohmann::json& json, SequencePlacementKind& kind);
void to_json(nlohmann::json& json, const SequenceStateTerms& terms);
void from_json(const nlohmann::json& json, SequenceStateTerms& terms);

}  // namespace corvane
