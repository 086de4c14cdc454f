/*
 * Gives each verification failure its message and converts other exceptions into verification
 * failures. The constructor renders the text once through a visitor and hands it to
 * std::runtime_error, so what() and description agree, while the structured case is kept beside
 * it. verificationError is the way in for filesystem exceptions caught elsewhere.
 */
#include "verification/verifier/ArtifactVerificationError.hpp"

#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"

namespace corvane {

namespace {

using E = ArtifactVerificationError;

// There is one overload per failure case and no catch-all, so a case added to the variant without
// an overload here stops std::visit from compiling.
struct Describe {
    std::string operator()(const E::UnidentifiedArtifact& e) const {
        return "'" + e.rootPath +
               "' does not name a model this build knows, so there is no digest table to check it against";
    }
    std::string operator()(const E::NoPublishedDigests& e) const {
        return e.model.rawValue + " is built locally; no published digests exist to check these bytes against";
    }
    std::string operator()(const E::ArithmeticOverflow& e) const {
        // The context must be a singular noun phrase: "the transferred byte total" reads as "...
        // because the transferred byte total exceeds UInt64".
        return "verification refused because " + e.context + " exceeds UInt64";
    }
    std::string operator()(const E::PublishedTreeMismatch& e) const {
        return "verification refused because the published tree for " + e.model.rawValue +
               " is incomplete: " + e.reason;
    }
    std::string operator()(const E::BudgetTooSmall& e) const {
        return "verification refused because no positive-size payload fits the " + std::to_string(e.maximumBytes) +
               "-byte budget";
    }
    std::string operator()(const E::PersistentFileIDsUnavailable& e) const {
        return "verification refused because the volume containing '" + e.path +
               "' does not report persistent file identifiers";
    }
    std::string operator()(const E::FilesystemChanged& e) const {
        return "verification refused because '" + e.path + "' changed: " + e.reason;
    }
    std::string operator()(const E::FilesystemUnavailable& e) const {
        return "verification could not establish the identity of '" + e.path + "': " + e.reason;
    }
    std::string operator()(const E::ContainerCodingMismatch& e) const {
        // The flag describes the artifact; the catalogue entry is taken to be the opposite, so
        // each branch states both sides.
        if (e.artifactIsCoded) {
            return "verification refused because this artifact is a coded container and " + e.model.rawValue +
                   "'s catalogue entry describes an uncoded one";
        }
        return "verification refused because " + e.model.rawValue +
               "'s catalogue entry describes a coded container and this artifact is not one";
    }
    std::string operator()(const E::CodedTableUnusable& e) const {
        return "verification refused because " + e.model.rawValue + "'s coded index cannot be used: " + e.reason;
    }
    std::string operator()(const E::EmptyPublishedTree&) const {
        return "verification refused because the published tree or its payload set is empty";
    }
    std::string operator()(const E::VerificationAlreadyInProgress&) const {
        return "verification refused because this verifier is already running a pass";
    }
    std::string operator()(const E::Cancelled&) const { return "cancelled"; }
};

}  // namespace

ArtifactVerificationError::ArtifactVerificationError(Case c)
    : std::runtime_error(description(c)), case_(std::move(c)) {}

std::string ArtifactVerificationError::description(const Case& c) { return std::visit(Describe{}, c); }

// An ArtifactFilesystemEvidenceError knows which path failed, and that path wins over
// fallbackPath. If the caller passes the root folder and the error concerns "a/b.bin", the message
// names "a/b.bin". For other exceptions the pointer cast yields null and the fallback is used. The
// reason is copied out of what(), so the result does not depend on the original exception staying
// alive.
ArtifactVerificationError verificationError(const std::exception& error, const std::string& fallbackPath,
                                            bool changed) {
    const auto* evidence = dynamic_cast<const ArtifactFilesystemEvidenceError*>(&error);
    std::string path = evidence != nullptr ? evidence->path() : fallbackPath;
    std::string reason = error.what();
    if (changed) return ArtifactVerificationError(E::FilesystemChanged{std::move(path), std::move(reason)});
    return ArtifactVerificationError(E::FilesystemUnavailable{std::move(path), std::move(reason)});
}

}  // namespace corvane
