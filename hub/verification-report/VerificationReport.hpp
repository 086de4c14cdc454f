// How a download checks out on disk against its plan at a chosen depth: the planned files that
// passed, are missing, have the wrong size or digest or could not be checked, the unplanned files
// in the folder, and what a repair would fetch again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/digests/FileDigest.hpp"
#include "hub/errors/FileMismatch.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "hub/verification-report/ArtifactVerification.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class VerificationDepth { sizeOnly, digestPayload, digestEverything };

std::string_view rawValue(VerificationDepth depth);
VerificationDepth decodeVerificationDepth(const StrictReader& reader);
void to_json(nlohmann::json& json, VerificationDepth depth);

struct VerificationReport {
    DownloadJobID job;
    ModelID model;
    VerificationDepth depth = VerificationDepth::sizeOnly;
    SystemTime checkedAt;
    std::vector<std::string> ok;
    std::vector<std::string> missing;
    std::vector<SizeMismatch> wrongSize;
    std::vector<DigestMismatch> wrongDigest;
    std::map<std::string, std::string> unreadable;
    std::vector<std::string> extraneous;
    std::uint64_t bytesToRefetch = 0;
    std::optional<ArtifactCarryForwardSummary> carryForward;
    // Places below the folder that could not be listed (relative path, "." for the folder itself,
    // -> the reason); they do not make the report unclean, and are never skipped silently.
    std::map<std::string, std::string> listingErrors;

    // Nothing missing, of the wrong size or digest, or unreadable; extraneous files allowed.
    bool isClean() const noexcept;

    // Missing, then wrong-size, then wrong-digest paths in stored order, then the unreadable
    // paths in ascending order; each path once, at its first place.
    std::vector<std::string> pathsToRefetch() const;

    bool operator==(const VerificationReport&) const = default;

    // Every key but "carryForward" and "listingErrors" required; "checkedAt" in whole seconds.
    static VerificationReport decode(const StrictReader& reader);
};

// "carryForward" and "listingErrors" only when present; "checkedAt" to whole seconds.
void to_json(nlohmann::json& json, const VerificationReport& value);

}  // namespace corvane
