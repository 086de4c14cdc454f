// Catalog descriptors built from a repository's file listing at a revision: a descriptor carried
// forward to a listed revision with the same payload, and the publications recognised from their
// listings (coded Kimi K3, DeepSeek V4.1 Flash 1017, Qwen4 35B-A3B). They join the catalog's
// descriptors with the hub's file entries, so they live here, above the catalog.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "hub/plans/RepoFile.hpp"

namespace corvane {

// The descriptor at `revision` of `repository` when the repository is the descriptor's own
// (ignoring case), the revision a 40-hex commit and the payload files and bytes unchanged;
// metadata totals and the largest file come from the listing. Otherwise nothing.
std::optional<ModelDescriptor> pinnedToListedTree(const ModelDescriptor& descriptor, const std::vector<RepoFile>& files,
                                                  std::string_view repository, std::string_view revision);

// The recognisers throw CatalogError (malformedResponse, unpinnedRevision, unknownModel) and
// recognise nothing partially. The two that start from a built-in entry take the built-in
// catalog to look it up in.
ModelDescriptor recognizeCodedKimiK3(std::string_view repository, std::string_view revision,
                                     const std::vector<RepoFile>& files, const ModelCatalogSnapshot& bundled);
ModelDescriptor recognizeV41Flash1017(std::string_view repository, std::string_view revision,
                                      const std::vector<RepoFile>& files, const ModelCatalogSnapshot& bundled);
ModelDescriptor recognizeQwen4Container(std::string_view repository, std::string_view revision,
                                        const std::vector<RepoFile>& files);

}  // namespace corvane
