/*
 * Takes on sample models found in scanned storage locations while the application runs, at most
 * one per model. adopt opens, measures and records each new sample in a shared list, and the other
 * methods read that list: applying puts the samples' descriptors into a catalog snapshot,
 * routingTrees answers their hub requests, and localDigestRecord names their digest record. The
 * list is guarded by its lock, because the transport may look into it from wherever a request is
 * sent.
 */
#include "app/samples/AdoptedSampleModels.hpp"

#include <algorithm>
#include <iostream>

#include "app/installed/UnrecognizedLocations.hpp"
#include "app/samples/SampleModels.hpp"
#include "hub/http/HTTPResponse.hpp"

namespace corvane {
namespace {

// Answers the requests of the taken-on samples' repositories from their records, the rest through
// the transport given.
class AdoptedSampleTrees final : public HTTPTransport {
public:
    using Routes = std::function<std::shared_ptr<HTTPTransport>(const std::string& repository)>;

    AdoptedSampleTrees(Routes routes, std::shared_ptr<HTTPTransport> others)
        : routes_(std::move(routes)), others_(std::move(others)) {}

    using HTTPTransport::download;
    using HTTPTransport::send;
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override {
        const std::shared_ptr<HTTPTransport> route = routeOf(request);
        return route ? route->send(request, cancellation) : HTTPResponse(404, {});
    }
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override {
        const std::shared_ptr<HTTPTransport> route = routeOf(request);
        return route ? route->download(request, sink, cancellation) : HTTPResponse(404, {});
    }

private:
    // A request that names no repository, or one that no taken-on sample has, goes to the other
    // transport. That one may be null, in which case the callers answer 404.
    std::shared_ptr<HTTPTransport> routeOf(const HTTPRequest& request) const {
        if (const std::optional<std::string> repository = treeRequestRepository(request)) {
            if (std::shared_ptr<HTTPTransport> sample = routes_(*repository)) return sample;
        }
        return others_;
    }

    Routes routes_;
    std::shared_ptr<HTTPTransport> others_;
};

}  // namespace

AdoptedSampleModels::AdoptedSampleModels(std::vector<ModelID> launched, std::filesystem::path preparationFolder)
    : launched_(std::move(launched)), preparationFolder_(std::move(preparationFolder)) {}

std::vector<LocalSampleAdopting::Adopted> AdoptedSampleModels::adopt(const DiscoveryReport& report) {
    std::vector<Adopted> adopted;
    for (const LocationScan& location : report.locations) {
        // Folders are tried in report order, and the first that opens wins its model. One that
        // fails to open does not use the model up, so a later folder of the same model can still
        // be taken.
        for (const std::string& folder : sampleModelFolders(location)) {
            std::optional<SampleModel> sample;
            try {
                sample = SampleModel::open(folder);
            } catch (const std::exception&) {
                // The Storage page words why the folder lists nothing.
                continue;
            }
            const ModelID model = sample->record.model;
            const bool served =
                std::find(launched_.begin(), launched_.end(), model) != launched_.end() ||
                std::any_of(adopted.begin(), adopted.end(), [&](const Adopted& each) { return each.model == model; });
            {
                // Samples taken by earlier calls are checked here, those launched or adopted in
                // this call above. The lock ends with this block, so the measuring below does not
                // hold up requests or catalog reads.
                const std::lock_guard guard(shared_->lock);
                if (served || std::any_of(shared_->taken.begin(), shared_->taken.end(),
                                          [&](const Taken& each) { return each.sample.record.model == model; }))
                    continue;
            }
            try {
                sample->measureMemory(preparationFolder_);
            } catch (const std::exception& error) {
                // Priced from the catalog's figures until a turn's preparation measures the copy.
                std::cerr << "corvane: the sample model's memory figures could not be measured: " << error.what()
                          << '\n';
            }
            Adopted taken{model, sample->runtime(preparationFolder_), sample->measuredEntries(),
                          sample->artifactFolder(), sampleModelDefaultBudgetBytes};
            // The repository is stored in lower case because the lookups compare it exactly. Once
            // this entry is in the list, transports already handed out by routingTrees serve the
            // sample as well.
            const std::lock_guard guard(shared_->lock);
            shared_->taken.push_back(
                {*sample, lowercasedASCII(sample->record.repository.repoID), sample->treeTransport()});
            adopted.push_back(std::move(taken));
        }
    }
    return adopted;
}

ModelCatalogSnapshot AdoptedSampleModels::applying(ModelCatalogSnapshot snapshot) const {
    const std::lock_guard guard(shared_->lock);
    for (const Taken& each : shared_->taken) placeSampleDescriptor(snapshot, each.sample.descriptor());
    return snapshot;
}

std::shared_ptr<HTTPTransport> AdoptedSampleModels::routingTrees(std::shared_ptr<HTTPTransport> others) const {
    // The transport can outlive this object, so it holds the list weakly: once the list is gone,
    // requests go to the other transport. The list is searched anew for each request rather than
    // copied here, which lets samples adopted later be found.
    std::weak_ptr<Shared> weak = shared_;
    return std::make_shared<AdoptedSampleTrees>(
        [weak](const std::string& repository) -> std::shared_ptr<HTTPTransport> {
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared) return nullptr;
            const std::lock_guard guard(shared->lock);
            for (const Taken& each : shared->taken) {
                // Returns a shared pointer, so the tree stays alive while the request runs after
                // the lock is released. The name has to arrive in lower case to match.
                if (each.repository == repository) return each.trees;
            }
            return nullptr;
        },
        std::move(others));
}

std::optional<std::string> AdoptedSampleModels::localDigestRecord(const DiscoveredArtifact& copy) const {
    // front() needs at least one repository, so an index without any is answered first. Only the
    // first repository is compared; a copy that lists a sample's repository second gets no local
    // record.
    if (copy.index.repositories.empty()) return std::nullopt;
    const std::string repository = lowercasedASCII(copy.index.repositories.front().repoID);
    const std::lock_guard guard(shared_->lock);
    for (const Taken& each : shared_->taken) {
        if (each.repository == repository) return std::string(SampleModel::digestRecordName);
    }
    return std::nullopt;
}

}  // namespace corvane
