// What the catalog pages read and do, behind one seam: the published list and its origin, the
// catalog's error state, the storage scan, the local catalog in its order, the lookups of a row,
// and the operations (published-list refresh, resolving a published model, rescan, sort), and the
// model page's source and views. The application's state answers it; tests use a scripted fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/downloads/DownloadState.hpp"
#include "catalog/fitness/PlatformFitness.hpp"
#include "catalog/service/ModelCatalogSource.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "platform/concurrency/MainTask.hpp"
#include "platform/text/Uuid.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "ui/model-page/ModelPageDestinations.hpp"

namespace corvane {

class ModelPageSource;

enum class CatalogSortOrder { size, name };

struct CatalogInputs {
    // The published list in display order.
    std::vector<PublishedModelReference> sortedPublishedModels;
    ModelCatalogSnapshot::Origin publishedModelsOrigin = ModelCatalogSnapshot::Origin::bundled;
    ModelCatalogSnapshot::Origin snapshotOrigin = ModelCatalogSnapshot::Origin::bundled;
    bool isRefreshingPublishedModels = false;
    bool didAttemptPublishedModelLoadThisLaunch = false;
    bool isCatalogLoading = false;
    bool allowsLiveCatalogRefresh = false;
    std::optional<std::string> catalogError;  // the error's description
    std::optional<std::string> catalogCacheWarning;
    std::optional<std::string> downloadSetupError;
    std::optional<std::string> visualReviewNotice;
    std::optional<std::string> artifactRegistrationError;

    DiscoveryReport report;
    std::vector<std::string> registeredLocations;
    bool isScanning = false;
    // The entries with a copy in the scans, in the order of `catalogSort`.
    std::vector<CatalogEntry> localModelEntries;
    CatalogSortOrder catalogSort = CatalogSortOrder::size;
    // The conversation the application shows, if it shows one.
    std::optional<Uuid> destinationConversation;
};

class CatalogSource {
public:
    virtual ~CatalogSource() = default;

    virtual CatalogInputs inputs() const = 0;
    // `changed` runs on the main thread after each change of anything the inputs or lookups read;
    // the observation ends when the returned token is released.
    virtual std::shared_ptr<void> observe(std::function<void()> changed) = 0;

    virtual std::optional<CatalogEntry> catalogEntry(const ModelID& model) const = 0;
    // The entry pinned to the published repository and revision.
    virtual std::optional<CatalogEntry> catalogEntry(const PublishedModelReference& published) const = 0;
    // `notStarted` when the model has no controller.
    virtual DownloadState downloadState(const ModelID& model) const = 0;
    virtual PlatformFitness fitness(const CatalogEntry& entry) const = 0;
    virtual std::optional<double> latestSecondsPerToken(const ModelID& model) const = 0;

    // Fetches the published list again; runs to its end whoever holds the handle.
    virtual std::shared_ptr<MainTaskHandle> refreshPublishedModels(std::function<void()> whenDone) = 0;
    // Resolves a published model into the catalog; `finished` gets none on success, the error's
    // description on failure, and is not called when the task is cancelled.
    virtual std::shared_ptr<MainTaskHandle> applyCatalogRefresh(
        const PublishedModelReference& published, std::function<void(std::optional<std::string>)> finished) = 0;
    virtual void rescan() = 0;
    virtual void setCatalogSort(CatalogSortOrder sort) = 0;
    // What the model page of a catalog model reads.
    virtual std::shared_ptr<ModelPageSource> modelPageSource() = 0;
    // What the model page presents beyond its content (its destination sheet, the transfer details
    // page, the memory dial); none unless the source can build them.
    virtual ModelPageViews modelPageViews() { return {}; }
};

}  // namespace corvane
