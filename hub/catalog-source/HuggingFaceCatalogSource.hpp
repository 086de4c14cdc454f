// The live catalog from the hub account that publishes the product's model artifacts: its
// "api/models" listing (every page kept to the first page's origin, path, account and known
// query items, no page twice, at most 1024 pages, at most 4096 owned repositories kept), the "-corvane" repositories it owns, each
// pinned to the commit the listing names and resolved into a descriptor from its file tree. A
// repository the built-in catalog knows keeps the built-in identity and facts with the hub's
// revision and file figures; any other becomes a discovered entry that cannot be run.
// Every refusal is a CatalogError; nothing is kept from a failed listing or fetch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/service/ModelCatalogSource.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "hub/plans/RepoFile.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/net/URL.hpp"

namespace corvane {

// What one model listing may keep across all its pages; a listing past either cap is refused
// (malformedResponse naming the cap) as soon as it is passed, so memory stays proportional to the
// caps and one page, whatever the number of pages. Each kept repository's tree is fetched within
// the tree client's own caps.
struct ModelListingLimits {
    // Owned repositories kept.
    std::size_t maximumRepositories = 4096;
    // The bytes of the kept repository ids and commits, summed.
    std::uint64_t maximumTextBytes = 1u << 20;

    bool operator==(const ModelListingLimits&) const = default;
};

class HuggingFaceCatalogSource final : public PublishedModelSource {
public:
    static constexpr std::size_t maximumListingPages = 1024;
    static constexpr std::string_view publishedSuffix = "-corvane";

    // `author` is the account whose repositories are listed (letter case counts).
    HuggingFaceCatalogSource(std::string author, URL endpoint, std::shared_ptr<HTTPTransport> transport,
                             HubAccessToken token = {}, ModelListingLimits limits = {},
                             TreeListingLimits treeLimits = {});

    using PublishedModelSource::fetchCatalog;
    using PublishedModelSource::listPublishedModels;
    using PublishedModelSource::resolve;
    // Every published model resolved, one after another, sorted by identity.
    ModelCatalogSnapshot fetchCatalog(const CancellationToken& cancellation) override;
    // The listing's references sorted by display name in natural order.
    std::vector<PublishedModelReference> listPublishedModels(const CancellationToken& cancellation) override;
    ModelDescriptor resolve(const PublishedModelReference& reference, const CancellationToken& cancellation) override;

    const std::string& author() const noexcept { return author_; }
    const URL& endpoint() const noexcept { return endpoint_; }

    // A canonical "<author>/<name>-corvane" that is not a retained publication's repository.
    bool isOwnedRepository(std::string_view repository) const;
    PublishedModelReference canonicalReference(std::string_view repository, std::string_view revision) const;
    // The identity of a listing page, or nothing when the page may not be fetched.
    std::optional<std::string> modelListPageKey(const URL& page, const URL& base) const;
    // The owned repositories of every listing page with the commits they are listed at.
    std::map<std::string, std::string> modelListing(const CancellationToken& cancellation) const;

    // The entry of a published repository this build does not recognise.
    static ModelDescriptor discoveredDescriptor(std::string_view repository, std::string_view revision,
                                                const std::vector<RepoFile>& files);

private:
    std::string author_;
    URL endpoint_;
    std::shared_ptr<HTTPTransport> transport_;
    HubAccessToken token_;
    ModelListingLimits limits_;
    TreeListingLimits treeLimits_;

    std::vector<PublishedModelReference> references(const std::map<std::string, std::string>& listing) const;
};

// The built-in catalog's hub repositories (exact ids) that it can run, with their identities:
// every hub-sourced built-in model whose family and layout are both recognised. Built once.
const std::map<std::string, ModelID>& builtInRepositoryIndex();

}  // namespace corvane
