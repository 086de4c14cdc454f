// The seams through which the catalog service reaches a live catalog: a source of whole
// snapshots, and one that can also list the models it publishes and resolve them one by one.
// Calls block their thread until the answer (or a failure) arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "platform/concurrency/CancellationToken.hpp"

namespace corvane {

// One published model as a listing names it: identity, name shown, repository and the commit
// the listing pinned. Equal when all four texts are.
struct PublishedModelReference {
    ModelID id;
    std::string displayName;
    HuggingFaceRepoRef repository;

    bool operator==(const PublishedModelReference&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const PublishedModelReference& reference);

class ModelCatalogSource {
public:
    virtual ~ModelCatalogSource() = default;
    // A new snapshot of the live catalog. Throws the source's errors.
    virtual ModelCatalogSnapshot fetchCatalog(const CancellationToken& cancellation) = 0;

    ModelCatalogSnapshot fetchCatalog() { return fetchCatalog(CancellationToken()); }
};

class PublishedModelSource : public ModelCatalogSource {
public:
    // The published models, sorted by display name.
    virtual std::vector<PublishedModelReference> listPublishedModels(const CancellationToken& cancellation) = 0;
    // The descriptor of one published model at the reference's revision.
    virtual ModelDescriptor resolve(const PublishedModelReference& reference,
                                    const CancellationToken& cancellation) = 0;

    std::vector<PublishedModelReference> listPublishedModels() { return listPublishedModels(CancellationToken()); }
    ModelDescriptor resolve(const PublishedModelReference& reference) {
        return resolve(reference, CancellationToken());
    }
};

}  // namespace corvane

template <>
struct std::hash<corvane::PublishedModelReference> {
    std::size_t operator()(const corvane::PublishedModelReference& reference) const noexcept {
        std::size_t seed = std::hash<corvane::ModelID>{}(reference.id);
        for (std::size_t part : {std::hash<std::string>{}(reference.displayName),
                                 std::hash<corvane::HuggingFaceRepoRef>{}(reference.repository)}) {
            seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        }
        return seed;
    }
};
