// Earlier publications of a model that the live catalog no longer lists but whose copies on a
// drive stay valid: each is verified against its own publication and runs as before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"

namespace corvane {

class RetainedPublication {
public:
    // The descriptor's source must be a hub repository pinned to a 40-hex commit, and the source
    // revision a 40-hex commit; anything else is a programming error (std::logic_error).
    RetainedPublication(ModelDescriptor descriptor, std::string sourceRepository, std::string sourceRevision);

    const ModelDescriptor& descriptor() const noexcept { return descriptor_; }
    const std::string& sourceRepository() const noexcept { return sourceRepository_; }
    const std::string& sourceRevision() const noexcept { return sourceRevision_; }
    const std::string& publishedRepository() const noexcept { return published_.repoID; }
    const std::string& publishedRevision() const noexcept { return published_.revision; }

    // The id names the published repository, ignoring case.
    bool publishes(std::string_view repository) const;

    bool operator==(const RetainedPublication&) const = default;

private:
    ModelDescriptor descriptor_;
    std::string sourceRepository_;
    std::string sourceRevision_;
    HuggingFaceRepoRef published_;
};

struct RetainedPublications {
    // DeepSeek's original V4.1 Flash release, replaced in the catalog by the 1017 release.
    static const RetainedPublication& deepseekV41FlashOriginal();
    // Every retained publication, built once on first use.
    static const std::vector<RetainedPublication>& all();
    // Some entry of `all()` publishes the repository (ignoring case).
    static bool isRetainedRepository(std::string_view repository);
};

// ASCII case-insensitive equality, the comparison of hub repository ids.
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace corvane
