// The sample models one launch runs, one folder per "-CorvaneSampleModel" argument and at most one
// per model: the catalog whose entries of their models describe their artifacts, their runtimes,
// the transport their verifications read their records through, and their measured entries.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/sample/SampleModel.hpp"

namespace corvane {

// The repository a hub request's path names ("api/models/<owner>/<name>/..."), lowercased; none for
// another request.
std::optional<std::string> treeRequestRepository(const HTTPRequest& request);

// Puts a sample's entry in place of its model's in the snapshot, or after the others when the
// snapshot has none.
void placeSampleDescriptor(ModelCatalogSnapshot& snapshot, ModelDescriptor descriptor);

struct SampleModels {
    std::vector<SampleModel> samples;

    // Opens every folder, in order. Throws SampleModelError for a folder that is not a sample model,
    // or a second sample of a model already given.
    static SampleModels open(const std::vector<std::string>& folders);

    bool empty() const noexcept { return samples.empty(); }
    // The built-in catalog's pinned models with each sample's model's entry replaced, as a saved list.
    ModelCatalogSnapshot catalog() const;
    std::vector<ProductModelRuntimeProvider> runtimes(const std::filesystem::path& preparationFolder) const;
    // Routes each hub request to the sample whose repository it names; the rest are answered 404.
    std::shared_ptr<HTTPTransport> treeTransport() const;
    std::vector<CatalogEntry> measuredEntries() const;
};

}  // namespace corvane
