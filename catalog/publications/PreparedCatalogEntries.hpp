// Publications recognised from a repository's file listing rather than taken from the catalog:
// the coded Kimi K3 and DeepSeek V4.1 Flash 1017 containers, and the Qwen4 35B-A3B publication.
// The recognisers themselves need the hub's file listing and live beside it (hub/listed-trees).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"

namespace corvane {

struct PreparedCatalogEntries {
    static constexpr std::string_view codedKimiK3Repository = "selvarek/Kimi-K3-coded-corvane";
    static constexpr std::string_view unpublishedCodedKimiK3Repository = "unpublished/Kimi-K3-coded-corvane";
    static constexpr std::string_view v41Flash1017Repository = "selvarek/DeepSeek-V4.1-Flash-1017-corvane";
    static constexpr std::string_view unpublishedV41Flash1017Repository =
        "unpublished/DeepSeek-V4.1-Flash-1017-corvane";

    static const std::vector<std::string>& codedKimiK3Notes();

    // Either coded K3 repository, ignoring case.
    static bool isCodedKimiK3Repository(std::string_view repository);
};

struct Qwen4Publication {
    static constexpr std::string_view repository = "selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane";
    static constexpr std::string_view displayName = "Qwen4 35B-A3B";
    static constexpr std::string_view revision = "a50c7c30f3ed592dcc189531705125e75ce455b7";
    static constexpr std::string_view sourceRepository = "mlx-community/Qwen4-35B-A3B-oQ4e-mtp";
    // This build has no pinned commit for the source repository; the empty text matches no
    // recorded source, so a container is never admitted on an unknown source revision.
    static constexpr std::string_view sourceRevision = "";
    static constexpr std::array<std::string_view, 3> containerFileSuffixes{"-deterministic.bin", ".tile", ".rowpage"};

    // The descriptor a recognised container is built from: placeholder revision of forty "0",
    // zero totals, no minimum budget.
    static const ModelDescriptor& templateDescriptor();

    // The publication as a reference, present only when the repository is a valid hub id under
    // "selvarek/" (ignoring case) ending "-corvane" and the revision is a 40-hex commit.
    static std::optional<HuggingFaceRepoRef> repoRef();
    static bool matchesRepository(std::string_view repositoryID);
    static bool matches(std::string_view repositoryID, std::string_view revisionText);
};

}  // namespace corvane
