/*
 * Turns placement kinds and terms into JSON and back, and guards the request whose counts the
 * terms are worked out from. Both directions for a kind go through sequencePlacementText, so
 * encoding and decoding share one spelling. Decoding goes through StrictReader and ends in an
 * exception for text that names no kind.
 */
#include "storage/sequence_state/SequenceStateTerms.hpp"

#include "platform/json/StrictReader.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace corvane {

std::string_view sequencePlacementText(SequencePlacementKind kind) {
    switch (kind) {
        case SequencePlacementKind::resident:
            return "resident";
        case SequencePlacementKind::paged:
            return "paged";
        case SequencePlacementKind::tiered:
            return "tiered";
    }
    // Reached only when kind holds a value outside the three enumerators, which a cast can
    // produce; the function then still returns text.
    return "resident";
}

std::optional<SequencePlacementKind> sequencePlacementFromText(std::string_view text) {
    // A new kind must join this list as well as the switch above, or its text would be written but
    // refused on reading.
    for (auto kind : {SequencePlacementKind::resident, SequencePlacementKind::paged, SequencePlacementKind::tiered}) {
        if (sequencePlacementText(kind) == text) return kind;
    }
    return std::nullopt;
}

SequenceStateTermsRequest::SequenceStateTermsRequest(std::int64_t positions, std::int64_t passPositions,
                                                     std::optional<std::int64_t> selectedRecordsPerToken)
    : positions_(positions), passPositions_(passPositions), selectedRecordsPerToken_(selectedRecordsPerToken) {
    // Zero passes, and so does an absent selectedRecordsPerToken, which the message words as
    // "every". Throwing here means no request with a negative count ever exists.
    if (positions < 0 || passPositions < 0 || (selectedRecordsPerToken && *selectedRecordsPerToken < 0)) {
        throw SequenceStateError::invalidOperation(
            "terms asked for " + std::to_string(positions) + " positions, " + std::to_string(passPositions) +
            " a pass and " + (selectedRecordsPerToken ? std::to_string(*selectedRecordsPerToken) : "every") +
            " record a token");
    }
}

void to_json(nlohmann::json& json, SequencePlacementKind kind) { json = std::string(sequencePlacementText(kind)); }

namespace {

SequencePlacementKind decodePlacement(const StrictReader& json) {
    const auto decoded = sequencePlacementFromText(json.string());
    // The dereference below relies on fail leaving by an exception.
    if (!decoded) json.fail("\"resident\", \"paged\" or \"tiered\"");
    return *decoded;
}

}  // namespace

void from_json(const nlohmann::json& json, SequencePlacementKind& kind) { kind = decodePlacement(StrictReader(json)); }

void to_json(nlohmann::json& json, const SequenceStateTerms& terms) {
    json = nlohmann::json::object();
    json["placement"] = terms.placement;
    json["residentBytes"] = terms.residentBytes;
    json["storedBytes"] = terms.storedBytes;
    json["readBytesPerToken"] = terms.readBytesPerToken;
    json["readsPerToken"] = terms.readsPerToken;
    json["writeBytesPerCommittedPosition"] = terms.writeBytesPerCommittedPosition;
    json["transientBytes"] = terms.transientBytes;
}

void from_json(const nlohmann::json& json, SequenceStateTerms& terms) {
    const StrictReader reader(json);
    // Fields are gathered in a local and assigned at the end, so a missing or bad member leaves
    // the caller's terms as they were.
    SequenceStateTerms decoded;
    decoded.placement = decodePlacement(reader.member("placement"));
    decoded.residentBytes = reader.uint64("residentBytes");
    decoded.storedBytes = reader.uint64("storedBytes");
    decoded.readBytesPerToken = reader.uint64("readBytesPerToken");
    decoded.readsPerToken = reader.uint64("readsPerToken");
    decoded.writeBytesPerCommittedPosition = reader.uint64("writeBytesPerCommittedPosition");
    decoded.transientBytes = reader.uint64("transientBytes");
    terms = decoded;
}

}  // namespace corvane
