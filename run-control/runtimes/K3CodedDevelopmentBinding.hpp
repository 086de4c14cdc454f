// The locally built, unpublished coded Kimi K3 tree bound for development: registered with the
// transport that answers hub tree requests for "unpublished/" repositories from memory,
// recognised as the coded K3 container, and its catalog descriptor added to every catalog
// snapshot that does not list "kimi-k3-coded" already. Exists only with the development flag.
// Used from the main executor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "verification/unpublished/UnpublishedCodedK3Tree.hpp"
#include "verification/unpublished/UnpublishedTreeTransport.hpp"

namespace corvane {

class K3CodedDevelopmentBinding {
public:
    // Over `transport`, with a tree client over it at the default hub endpoint and no token.
    explicit K3CodedDevelopmentBinding(std::shared_ptr<UnpublishedTreeTransport> transport);

    // Registers the tree with the transport (UnpublishedCodedK3Tree::Refusal for a repository that
    // is not "unpublished/..."), recognises it against `bundled` (the catalog's worded error), then
    // binds the descriptor, the root path and the self-attested paths and clears the refusal. A
    // failure changes no field (a refused recognition leaves the tree registered).
    ModelDescriptor bind(const UnpublishedCodedK3Tree::Built& built, const std::string& rootPath,
                         const ModelCatalogSnapshot& bundled);

    // Without a bind, or when the snapshot lists "kimi-k3-coded", the snapshot unchanged; else its
    // models followed by the bound descriptor.
    ModelCatalogSnapshot applying(const ModelCatalogSnapshot& snapshot) const;

    const std::shared_ptr<UnpublishedTreeTransport>& transport() const noexcept { return transport_; }
    const HuggingFaceTreeClient& treeClient() const noexcept { return treeClient_; }
    const std::optional<ModelDescriptor>& descriptor() const noexcept { return descriptor_; }
    const std::optional<std::string>& boundRootPath() const noexcept { return boundRootPath_; }
    const std::vector<std::string>& selfAttested() const noexcept { return selfAttested_; }
    const std::optional<std::string>& refusal() const noexcept { return refusal_; }
    bool isPreparing() const noexcept { return isPreparing_; }
    void setRefusal(std::optional<std::string> refusal) { refusal_ = std::move(refusal); }
    void setPreparing(bool preparing) { isPreparing_ = preparing; }

private:
    std::shared_ptr<UnpublishedTreeTransport> transport_;
    HuggingFaceTreeClient treeClient_;
    std::optional<ModelDescriptor> descriptor_;
    std::optional<std::string> boundRootPath_;
    std::vector<std::string> selfAttested_;
    std::optional<std::string> refusal_;
    bool isPreparing_ = false;
};

}  // namespace corvane
