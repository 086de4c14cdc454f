/*
 * Turns each kind of evidence failure into one sentence and carries the failure itself beside the
 * text. The constructor renders the case once through Describe and hands the result to
 * std::runtime_error, so what() gives the sentence while errorCase() and path() read the stored
 * case.
 */
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"

#include "platform/files/FileError.hpp"

namespace corvane {

namespace {

using E = ArtifactFilesystemEvidenceError;

// Called through std::visit, so it needs an overload for every alternative of Case; a new case
// without one does not compile.
struct Describe {
    std::string operator()(const E::InvalidPath& e) const {
        // The rule continues the quoted path, so it has to read as a predicate.
        if (!e.rule.empty()) return "'" + e.path + "' " + e.rule;
        return "'" + e.path + "' is not a canonical repository-relative path";
    }
    std::string operator()(const E::CannotOpen& e) const {
        return "cannot open '" + e.path + "': " + systemErrorText(e.errorNumber);
    }
    std::string operator()(const E::CannotStat& e) const {
        return "cannot stat '" + e.path + "': " + systemErrorText(e.errorNumber);
    }
    // The kind completes "is not a", so a limit of 1024 gives "'a.bin' is not a regular file no
    // larger than 1024 bytes".
    std::string operator()(const E::WrongKind& e) const { return "'" + e.path + "' is not a " + e.expectedKind; }
    std::string operator()(const E::NegativeSize& e) const { return "'" + e.path + "' reports a negative size"; }
    std::string operator()(const E::MultipleLinks& e) const {
        return "'" + e.path + "' has " + std::to_string(e.linkCount) +
               " hard links; durable identity requires exactly one";
    }
    std::string operator()(const E::Aliased& e) const {
        return "'" + e.path + "' aliases the same filesystem object as '" + e.otherPath + "'";
    }
    std::string operator()(const E::PersistentIDsUnavailable& e) const {
        return "the volume containing '" + e.path + "' does not report persistent file identifiers";
    }
    std::string operator()(const E::Changed& e) const {
        return "'" + e.path + "' changed while its verification evidence was being checked";
    }
};

}  // namespace

ArtifactFilesystemEvidenceError::ArtifactFilesystemEvidenceError(Case c)
    : std::runtime_error(description(c)), case_(std::move(c)) {}

std::string ArtifactFilesystemEvidenceError::description(const Case& c) { return std::visit(Describe{}, c); }

const std::string& ArtifactFilesystemEvidenceError::path() const noexcept {
    // Compiles only while every alternative has a std::string member named path. The reference
    // points into this error and lives no longer than it.
    return std::visit([](const auto& e) -> const std::string& { return e.path; }, case_);
}

std::string regularFileNoLargerThanKind(std::uint64_t limit) {
    return "regular file no larger than " + std::to_string(limit) + " bytes";
}

}  // namespace corvane
