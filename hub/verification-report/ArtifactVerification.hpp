// The verdict of an artifact verification, and the summary of what a verification carried
// forward from an earlier verified state. Both travel inside the download verification report,
// so they sit beside it, below the verification and storage-location services that produce and
// store them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class ArtifactVerification { unverified, spotChecked, fullyVerified };

std::string_view rawValue(ArtifactVerification verdict);
// Exactly the three raw texts.
std::optional<ArtifactVerification> artifactVerificationFromRaw(std::string_view text);
ArtifactVerification decodeArtifactVerification(const StrictReader& reader);
void to_json(nlohmann::json& json, ArtifactVerification verdict);

struct ArtifactCarryForwardSummary {
    std::string sourceRevision;
    ArtifactVerification sourceState = ArtifactVerification::unverified;
    std::int64_t carriedForward = 0;
    std::int64_t reread = 0;
    std::int64_t newFiles = 0;
    std::int64_t removedFiles = 0;

    bool operator==(const ArtifactCarryForwardSummary&) const = default;

    // All six keys required.
    static ArtifactCarryForwardSummary decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const ArtifactCarryForwardSummary& value);

}  // namespace corvane
