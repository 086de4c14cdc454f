/*
 * Converts verdicts and carry-forward summaries to and from JSON. The verdict texts come from one
 * switch, which the parser searches and the encoder writes, so reading and writing cannot drift
 * apart.
 */
#include "hub/verification-report/ArtifactVerification.hpp"

namespace corvane {

std::string_view rawValue(ArtifactVerification verdict) {
    switch (verdict) {
        case ArtifactVerification::unverified:
            return "unverified";
        case ArtifactVerification::spotChecked:
            return "spotChecked";
        case ArtifactVerification::fullyVerified:
            return "fullyVerified";
    }
    // Reached only by a value outside the enumerators, which then has an empty text.
    return {};
}

std::optional<ArtifactVerification> artifactVerificationFromRaw(std::string_view text) {
    // A new verdict must be added to this list as well as to the switch, or its text is written
    // but never read back.
    for (const auto verdict :
         {ArtifactVerification::unverified, ArtifactVerification::spotChecked, ArtifactVerification::fullyVerified}) {
        if (rawValue(verdict) == text) return verdict;
    }
    return std::nullopt;
}

ArtifactVerification decodeArtifactVerification(const StrictReader& reader) {
    const auto verdict = artifactVerificationFromRaw(reader.string());
    // The dereference below relies on fail not returning.
    if (!verdict) reader.fail("one of \"unverified\", \"spotChecked\", \"fullyVerified\"");
    return *verdict;
}

void to_json(nlohmann::json& json, ArtifactVerification verdict) { json = std::string(rawValue(verdict)); }

ArtifactCarryForwardSummary ArtifactCarryForwardSummary::decode(const StrictReader& reader) {
    ArtifactCarryForwardSummary summary;
    // Members are read one after another, so when several are bad, the first in this order is the
    // one reported.
    summary.sourceRevision = reader.string("sourceRevision");
    summary.sourceState = decodeArtifactVerification(reader.member("sourceState"));
    summary.carriedForward = reader.int64("carriedForward");
    summary.reread = reader.int64("reread");
    summary.newFiles = reader.int64("newFiles");
    summary.removedFiles = reader.int64("removedFiles");
    return summary;
}

void to_json(nlohmann::json& json, const ArtifactCarryForwardSummary& value) {
    // These keys must stay the ones decode reads.
    json = nlohmann::json{{"sourceRevision", value.sourceRevision},
                          {"sourceState", value.sourceState},
                          {"carriedForward", value.carriedForward},
                          {"reread", value.reread},
                          {"newFiles", value.newFiles},
                          {"removedFiles", value.removedFiles}};
}

}  // namespace corvane
