// Why a model copy may not be verified or run: it left the scan, its folder is unavailable or not
// registered, it lies outside its registered folder, or its verification evidence does not hold.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class InstalledArtifactAccessError : public std::runtime_error {
public:
    struct NotInCurrentScan {
        std::string rootPath;
        bool operator==(const NotInCurrentScan&) const = default;
    };
    struct LocationUnavailable {
        std::string locationPath;
        bool operator==(const LocationUnavailable&) const = default;
    };
    struct MissingStorageAuthority {
        std::string locationPath;
        bool operator==(const MissingStorageAuthority&) const = default;
    };
    struct OutsideRegisteredLocation {
        std::string rootPath;
        std::string locationPath;
        bool operator==(const OutsideRegisteredLocation&) const = default;
    };
    struct VerificationEvidenceUnavailable {
        std::string rootPath;
        bool operator==(const VerificationEvidenceUnavailable&) const = default;
    };
    struct VerificationEvidenceNotRecorded {
        std::string rootPath;
        bool operator==(const VerificationEvidenceNotRecorded&) const = default;
    };
    using Case = std::variant<NotInCurrentScan, LocationUnavailable, MissingStorageAuthority, OutsideRegisteredLocation,
                              VerificationEvidenceUnavailable, VerificationEvidenceNotRecorded>;

    explicit InstalledArtifactAccessError(Case c);
    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const InstalledArtifactAccessError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& c);

private:
    Case case_;
};

}  // namespace corvane
