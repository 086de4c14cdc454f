// Why the removal of an installed copy is refused before it starts: a verification or another
// removal is running.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class InstalledArtifactRemovalError : public std::runtime_error {
public:
    struct VerificationInProgress {
        std::string path;
        bool operator==(const VerificationInProgress&) const = default;
    };
    struct RemovalInProgress {
        std::string path;
        bool operator==(const RemovalInProgress&) const = default;
    };
    using Case = std::variant<VerificationInProgress, RemovalInProgress>;

    explicit InstalledArtifactRemovalError(Case c);
    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const InstalledArtifactRemovalError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& c);

private:
    Case case_;
};

}  // namespace corvane
