// The verdict of a folder's "index.json" for the download folder policy: the same artifact when
// the index names the repository being downloaded (ignoring case), or a known upstream
// repository of the model that no retained publication contradicts; another artifact when it
// names other repositories; no claim when it names none.
#pragma once

#include <optional>
#include <string_view>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/destinations/DownloadDestinationLayout.hpp"

namespace corvane {

IndexVerdict artifactFolderIndexVerdict(std::string_view indexBytes, std::string_view repository,
                                        const std::optional<ModelID>& model);

// The rule the folder policy and destination layouts take.
IndexVerdictRule artifactFolderIndexVerdictRule();

}  // namespace corvane
