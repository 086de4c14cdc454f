/*
 * Binds a locally built coded K3 tree to the in-memory transport and offers its descriptor to
 * catalog snapshots. Until bind succeeds, applying passes snapshots through untouched; a later
 * bind replaces the earlier descriptor, root path and self-attested paths.
 */
#include "run-control/runtimes/K3CodedDevelopmentBinding.hpp"

#include "hub/listed-trees/ListedTreeDescriptors.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"

namespace corvane {

// The client is built from the member because the parameter is already moved from, so transport_
// must stay declared before treeClient_.
K3CodedDevelopmentBinding::K3CodedDevelopmentBinding(std::shared_ptr<UnpublishedTreeTransport> transport)
    : transport_(std::move(transport)), treeClient_(transport_, HuggingFaceEndpoint::defaultBaseURL()) {}

ModelDescriptor K3CodedDevelopmentBinding::bind(const UnpublishedCodedK3Tree::Built& built, const std::string& rootPath,
                                                const ModelCatalogSnapshot& bundled) {
    transport_->registerTree(built.repository, built.files);
    ModelDescriptor recognised =
        recognizeCodedKimiK3(built.repository.repoID, built.repository.revision, built.files, bundled);
    descriptor_ = recognised;
    boundRootPath_ = rootPath;
    selfAttested_ = built.selfAttested;
    refusal_.reset();
    return recognised;
}

ModelCatalogSnapshot K3CodedDevelopmentBinding::applying(const ModelCatalogSnapshot& snapshot) const {
    if (!descriptor_ || snapshot.descriptor(ModelID::kimiK3Coded)) return snapshot;
    ModelCatalogSnapshot result = snapshot;
    result.models.push_back(*descriptor_);
    return result;
}

}  // namespace corvane
