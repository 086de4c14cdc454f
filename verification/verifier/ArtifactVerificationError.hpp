// Every way a verification pass is refused or fails, each with a whole sentence shown to the user
// as it stands, and the mapping of filesystem failures onto them.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {

class ArtifactVerificationError : public std::runtime_error {
public:
    struct UnidentifiedArtifact {
        std::string rootPath;
        bool operator==(const UnidentifiedArtifact&) const = default;
    };
    struct NoPublishedDigests {
        ModelID model;
        bool operator==(const NoPublishedDigests&) const = default;
    };
    struct ArithmeticOverflow {
        std::string context;
        bool operator==(const ArithmeticOverflow&) const = default;
    };
    struct PublishedTreeMismatch {
        ModelID model;
        std::string reason;
        bool operator==(const PublishedTreeMismatch&) const = default;
    };
    struct BudgetTooSmall {
        std::uint64_t maximumBytes = 0;
        bool operator==(const BudgetTooSmall&) const = default;
    };
    struct PersistentFileIDsUnavailable {
        std::string path;
        bool operator==(const PersistentFileIDsUnavailable&) const = default;
    };
    struct FilesystemChanged {
        std::string path;
        std::string reason;
        bool operator==(const FilesystemChanged&) const = default;
    };
    struct FilesystemUnavailable {
        std::string path;
        std::string reason;
        bool operator==(const FilesystemUnavailable&) const = default;
    };
    struct ContainerCodingMismatch {
        ModelID model;
        bool artifactIsCoded = false;
        bool operator==(const ContainerCodingMismatch&) const = default;
    };
    struct CodedTableUnusable {
        ModelID model;
        std::string reason;
        bool operator==(const CodedTableUnusable&) const = default;
    };
    struct EmptyPublishedTree {
        bool operator==(const EmptyPublishedTree&) const = default;
    };
    struct VerificationAlreadyInProgress {
        bool operator==(const VerificationAlreadyInProgress&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Case = std::variant<UnidentifiedArtifact, NoPublishedDigests, ArithmeticOverflow, PublishedTreeMismatch,
                              BudgetTooSmall, PersistentFileIDsUnavailable, FilesystemChanged, FilesystemUnavailable,
                              ContainerCodingMismatch, CodedTableUnusable, EmptyPublishedTree,
                              VerificationAlreadyInProgress, Cancelled>;

    explicit ArtifactVerificationError(Case c);

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const ArtifactVerificationError& other) const { return case_ == other.case_; }

    static std::string description(const Case& c);

private:
    Case case_;
};

// A filesystem failure as a verification error: the path the error carries when it is a
// filesystem-evidence error, else `fallbackPath`; the reason is the error's own text.
// `changed` gives filesystemChanged (found after files were read), else filesystemUnavailable.
ArtifactVerificationError verificationError(const std::exception& error, const std::string& fallbackPath, bool changed);

}  // namespace corvane
