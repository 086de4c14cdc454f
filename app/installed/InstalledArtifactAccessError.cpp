/*
 * Turns each reason for refusing a copy into the exception's message while keeping the typed case
 * beside it. The constructor passes the case through describe for the text and then stores it, so
 * callers can read either form.
 */
#include "app/installed/InstalledArtifactAccessError.hpp"

namespace corvane {

// The base is initialised before case_, so describe reads the case before it is moved from.
InstalledArtifactAccessError::InstalledArtifactAccessError(Case c)
    : std::runtime_error(describe(c)), case_(std::move(c)) {}

std::string InstalledArtifactAccessError::describe(const Case& c) {
    // One overload per alternative of Case; each message quotes only the paths its own case
    // carries.
    struct Text {
        std::string operator()(const NotInCurrentScan& e) const {
            return "verification refused because '" + e.rootPath + "' is no longer in the current storage scan";
        }
        std::string operator()(const LocationUnavailable& e) const {
            return "verification refused because the registered storage location '" + e.locationPath +
                   "' is unavailable";
        }
        std::string operator()(const MissingStorageAuthority& e) const {
            return "verification refused because no registered storage bookmark owns '" + e.locationPath + "'";
        }
        std::string operator()(const OutsideRegisteredLocation& e) const {
            return "verification refused because '" + e.rootPath + "' is outside its registered storage location '" +
                   e.locationPath + "'";
        }
        std::string operator()(const VerificationEvidenceUnavailable& e) const {
            return "running '" + e.rootPath +
                   "' was refused because its complete verification evidence no longer matches the opened files";
        }
        std::string operator()(const VerificationEvidenceNotRecorded& e) const {
            return "verification read every requested file, but durable evidence for '" + e.rootPath +
                   "' could not be confirmed";
        }
    };
    // std::visit needs an overload for every alternative, so adding a case without its text fails
    // to compile.
    return std::visit(Text{}, c);
}

}  // namespace corvane
