// The stored outcome of verifying one artifact root folder: the verdict, when, a sentence for the
// user and the evidence that proves it, with its JSON document. The verifier writes these and the
// carry-forward plan reads them; the verification ledger stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/verification-report/ArtifactVerification.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane {

struct ArtifactVerificationRecord {
    std::int64_t schemaVersion = 2;
    std::string rootPath;
    ArtifactVerification state = ArtifactVerification::unverified;
    SystemTime checkedAt;
    std::string detail;
    std::optional<ArtifactVerificationEvidence> evidence;

    // Always version 2; only decoding sets another version.
    static ArtifactVerificationRecord make(std::string rootPath, ArtifactVerification state, SystemTime checkedAt,
                                           std::string detail, std::optional<ArtifactVerificationEvidence> evidence);

    // Version other than 2, or a verdict other than unverified without evidence of version 3.
    bool predatesEvidenceAuthority() const noexcept;

    bool operator==(const ArtifactVerificationRecord&) const = default;

    // A missing "schemaVersion" reads as 1; dates only in whole seconds; "evidence" missing or
    // null is none.
    static ArtifactVerificationRecord decode(const StrictReader& reader);
    static ArtifactVerificationRecord decode(std::string_view text);
};

void to_json(nlohmann::json& json, const ArtifactVerificationRecord& value);

// Compact, keys sorted at every depth, "/" unescaped: the stored document.
std::string verificationRecordText(const ArtifactVerificationRecord& record);

}  // namespace corvane
