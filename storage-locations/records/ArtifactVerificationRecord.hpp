// The stored outcome of verifying one artifact root folder: the verdict, when, a sentence for the
// user and the evidence that proves it; its JSON document; and the canonical form of a root's
// path by which records and discovered artifacts are matched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/descriptor/ModelDescriptor.hpp"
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

// The path made absolute against the working folder and standardised ("." and ".." removed,
// symbolic links not resolved), with "/private/var"
// folded to "/var".
std::string canonicalRootPath(std::string_view path);

// The descriptor re-pinned to the revision a stored verification proved: unchanged unless the
// record's evidence names the descriptor's repository (ignoring case) at another 40-hex commit,
// in which case the evidence's repository spelling and revision are taken. This joins the
// catalog's descriptor with the verification record, so it lives beside the record.
ModelDescriptor pinnedToVerifiedRevision(const ModelDescriptor& descriptor,
                                         const std::optional<ArtifactVerificationRecord>& record);

}  // namespace corvane
