// Where a model's download folder goes inside the folder the user chose (a folder named after the
// repository), and whether that folder may be used: absent, empty, reusable because it already
// holds this artifact or this download's own files, or occupied by something else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/plans/DownloadPlan.hpp"

namespace corvane {

struct ArtifactFolderState {
    struct Occupied {
        std::string reason;
        bool operator==(const Occupied&) const = default;
    };
    struct Absent {
        bool operator==(const Absent&) const = default;
    };
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    struct Reusable {
        bool operator==(const Reusable&) const = default;
    };
    std::variant<Occupied, Absent, Empty, Reusable> value;

    bool allowsDownload() const noexcept { return !std::holds_alternative<Occupied>(value); }
    std::optional<std::string> reason() const;
    bool operator==(const ArtifactFolderState&) const = default;
};

// What a folder's "index.json" says about the repository being downloaded.
struct IndexVerdict {
    struct SameArtifact {};
    struct AnotherArtifact {
        std::vector<std::string> names;  // the index's source repositories, as written
    };
    struct NoClaim {};
    std::variant<SameArtifact, AnotherArtifact, NoClaim> value;
};

// Judges index bytes for a repository id and an optional model: reads the index's source
// repositories (artifact identity), matching ids ignoring case, known upstream repositories of
// the model and retained publications. Supplied by the artifact identity services, which sit
// above this folder.
using IndexVerdictRule = std::function<IndexVerdict(std::string_view indexBytes, std::string_view repository,
                                                    const std::optional<ModelID>&)>;

struct ArtifactFolderPolicy {
    static constexpr std::string_view indexFileName = "index.json";
    static constexpr std::uint64_t maximumIndexBytes = 8'388'608;

    // The folder's "index.json" when it is a regular file of 1 byte to 8 MiB, read through one
    // descriptor opened without following a symbolic link; nothing otherwise.
    static std::optional<std::string> readIndex(const std::string& folder);

    // First pieces of the planned paths, and "<name>.corvane-part" for files at the top.
    static std::set<std::string> expectedTopLevelNames(const std::vector<std::string>& plannedPaths);

    static ArtifactFolderState state(const std::string& folder, std::string_view repository,
                                     const std::optional<ModelID>& model,
                                     const std::optional<std::vector<std::string>>& plannedPaths,
                                     const IndexVerdictRule& indexVerdict);
    static ArtifactFolderState state(const std::string& folder, const DownloadPlan& plan,
                                     const IndexVerdictRule& indexVerdict);

    // "<standardised path> already exists and holds something else"
    static std::string holdsSomethingElseText(const std::string& folder);
};

struct DownloadDestinationLayout {
    std::string parent;
    std::string directory;
    std::string subfolderName;
    ArtifactFolderState state;

    static constexpr std::string_view savedToPrefix = "Will be saved to ";

    // The name part of a valid "owner/name" id; nothing otherwise.
    static std::optional<std::string> subfolderNameForRepository(std::string_view repository);

    // The chosen folder is the model's folder when its last component is the subfolder name
    // (exactly); otherwise the model's folder is created inside it. Nothing for an invalid id.
    static std::optional<DownloadDestinationLayout> make(const std::string& folder, const DownloadPlan& plan,
                                                         const IndexVerdictRule& indexVerdict);
    static std::optional<DownloadDestinationLayout> make(const std::string& parent,
                                                         const HuggingFaceRepoRef& repository,
                                                         const std::optional<ModelID>& model,
                                                         const std::optional<std::vector<std::string>>& plannedPaths,
                                                         const IndexVerdictRule& indexVerdict);

    std::string savedToText() const { return std::string(savedToPrefix) + directory; }
    std::string choosePromptText() const {
        return "Choose where to keep this model. Corvane creates a folder named " + subfolderName + " inside it.";
    }

    bool operator==(const DownloadDestinationLayout&) const = default;
};

}  // namespace corvane
