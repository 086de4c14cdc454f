// The Qwen4 catalog entry bound to its pinned publication: the publication's tree fetched from the
// hub and recognised as the Qwen4 container, the resulting descriptor kept (and remembered in the
// user defaults across launches), and catalog snapshots and published-model listings rewritten so
// that the Qwen4 entry always points at the pinned publication.
//
// Use from the main executor: fetchPublication blocks on the network and touches no field, so the
// application runs it on a worker with a cancellation token and then calls bind on the main
// executor (where the binding is read); refreshPublication does both on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/service/ModelCatalogSource.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/defaults/UserDefaults.hpp"

namespace corvane {

class Qwen4Binding {
public:
    static constexpr std::string_view publicationEntryKey = "corvane.qwen4.publicationEntry";

    // Over the default hub endpoint, without a token. With defaults, the stored entry is restored.
    Qwen4Binding(std::shared_ptr<HTTPTransport> transport, std::shared_ptr<UserDefaults> defaults);
    // The same over another endpoint (tests).
    Qwen4Binding(std::shared_ptr<HTTPTransport> transport, URL endpoint, std::shared_ptr<UserDefaults> defaults);

    // The stored descriptor when it is the Qwen4 entry of the pinned publication; anything else
    // (absent, not JSON, another model, another repository or revision) gives none.
    static std::optional<ModelDescriptor> loadStoredEntry(const UserDefaults& defaults);

    // The publication's tree recognised as the Qwen4 container; none when the publication has no
    // valid reference. Throws the tree client's and the recogniser's errors. Changes nothing.
    std::optional<ModelDescriptor> fetchPublication(const CancellationToken& cancellation = CancellationToken()) const;
    // Binds the descriptor, clears the refusal and stores the entry (a store that cannot encode is
    // skipped).
    void bind(const ModelDescriptor& descriptor);
    // fetchPublication, then bind what it recognised. A failure leaves the binding as it was.
    std::optional<ModelDescriptor> refreshPublication(const CancellationToken& cancellation = CancellationToken());

    // Without a descriptor the snapshot unchanged; else its models other than the Qwen4 entry (by
    // id, or by hub repository ignoring case), followed by the descriptor.
    ModelCatalogSnapshot applying(const ModelCatalogSnapshot& snapshot) const;
    // References to the publication's repository become the pinned Qwen4 reference (dropped when
    // the publication has no valid reference); others pass unchanged.
    static std::vector<PublishedModelReference> applyingPublication(
        const std::vector<PublishedModelReference>& references);

    const std::optional<ModelDescriptor>& descriptor() const noexcept { return descriptor_; }
    const std::optional<std::string>& refusal() const noexcept { return refusal_; }
    bool isPreparing() const noexcept { return isPreparing_; }
    void setRefusal(std::optional<std::string> refusal) { refusal_ = std::move(refusal); }
    void setPreparing(bool preparing) { isPreparing_ = preparing; }

private:
    HuggingFaceTreeClient treeClient_;
    std::shared_ptr<UserDefaults> defaults_;
    std::optional<ModelDescriptor> descriptor_;
    std::optional<std::string> refusal_;
    bool isPreparing_ = false;
};

}  // namespace corvane
