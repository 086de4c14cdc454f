// Where a model folder keeps the published artifact its chat runs: the folder itself, or one of the
// subfolders the family publishes it in, whichever first holds the family's marker (the artifact's
// index file, or its folder of global units).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// What the marker entry of an artifact's root is.
enum class ArtifactMarkerKind { file, folder };

// The first of `modelFolder` and its `subfolders`, in that order, whose root holds `marker` as a
// regular file or a folder as `kind` says (a folder does not stand for a file, nor a file for a
// folder); none otherwise.
std::optional<std::string> publishedArtifactFolder(const std::string& modelFolder, std::string_view marker,
                                                   ArtifactMarkerKind kind,
                                                   std::initializer_list<std::string_view> subfolders);

}  // namespace corvane
