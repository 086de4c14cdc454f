/*
 * Opens a launch's sample folders as an ordered set with one sample per model, and joins what the
 * samples supply into one catalog, one runtime list, one list of measured entries and one
 * transport. The first sample's catalog is the base, and the entries of the later ones are placed
 * into it. Routing compares lowercased repository names, so the route table and the request parser
 * must fold case the same way.
 */
#include "app/samples/SampleModels.hpp"

#include <algorithm>

#include "hub/http/HTTPResponse.hpp"
#include "hub/plans/RepoFile.hpp"
#include "platform/net/URL.hpp"

namespace corvane {
namespace {

// Sends each request to the transport of the sample whose repository its path names
// ("api/models/<owner>/<name>/..."); any other request is answered 404 without the network.
class SampleModelsTreeTransport final : public HTTPTransport {
public:
    explicit SampleModelsTreeTransport(const std::vector<SampleModel>& samples) {
        // The routes are fixed at construction; a sample added to the vector afterwards is not
        // served by this transport.
        for (const SampleModel& sample : samples)
            routes_.emplace_back(lowercasedASCII(sample.record.repository.repoID), sample.treeTransport());
    }

    using HTTPTransport::download;
    using HTTPTransport::send;
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override {
        HTTPTransport* route = routeOf(request);
        return route ? route->send(request, cancellation) : HTTPResponse(404, {});
    }
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override {
        HTTPTransport* route = routeOf(request);
        return route ? route->download(request, sink, cancellation) : HTTPResponse(404, {});
    }

private:
    HTTPTransport* routeOf(const HTTPRequest& request) const {
        const std::optional<std::string> repository = treeRequestRepository(request);
        // A request that names no repository holds nullopt, which equals no route name, so it
        // falls through to the null result. The first matching route wins, and the returned
        // pointer is borrowed from routes_.
        for (const auto& [name, transport] : routes_) {
            if (name == repository) return transport.get();
        }
        return nullptr;
    }

    std::vector<std::pair<std::string, std::shared_ptr<HTTPTransport>>> routes_;
};

}  // namespace

std::optional<std::string> treeRequestRepository(const HTTPRequest& request) {
    std::vector<std::string> parts;
    // The path is split before it is decoded, so an encoded slash stays inside its own piece. A
    // piece that cannot be decoded is kept as it stands.
    for (const auto piece : nonEmptyPathPieces(request.url.path()))
        parts.push_back(percentDecode(piece).value_or(std::string(piece)));
    // "/api/models/Owner/Name/tree/main" has six pieces and gives "owner/name";
    // "/api/models/Owner" has three and gives none.
    if (parts.size() < 4 || parts[0] != "api" || parts[1] != "models") return std::nullopt;
    return lowercasedASCII(parts[2] + "/" + parts[3]);
}

void placeSampleDescriptor(ModelCatalogSnapshot& snapshot, ModelDescriptor descriptor) {
    // Matching goes by model id, and a replaced entry keeps its position in the list.
    const auto found = std::find_if(snapshot.models.begin(), snapshot.models.end(),
                                    [&](const ModelDescriptor& model) { return model.id == descriptor.id; });
    if (found != snapshot.models.end()) {
        *found = std::move(descriptor);
    } else {
        snapshot.models.push_back(std::move(descriptor));
    }
}

SampleModels SampleModels::open(const std::vector<std::string>& folders) {
    SampleModels opened;
    for (const std::string& folder : folders) {
        // The folder must be opened before the duplicate test, because its model is known only
        // from its record. A throw at any folder discards the samples opened so far.
        SampleModel sample = SampleModel::open(folder);
        const auto same = std::find_if(opened.samples.begin(), opened.samples.end(), [&](const SampleModel& other) {
            return other.record.model == sample.record.model;
        });
        if (same != opened.samples.end()) {
            throw SampleModelError(sample.folder + " and " + same->folder + " are both sample models of " +
                                   sample.descriptor().displayName + "; a launch runs one sample of each model");
        }
        opened.samples.push_back(std::move(sample));
    }
    return opened;
}

ModelCatalogSnapshot SampleModels::catalog() const {
    // Calling front() on an empty vector is undefined, so no samples means a default snapshot.
    if (samples.empty()) return {};
    ModelCatalogSnapshot snapshot = samples.front().catalog();
    for (std::size_t i = 1; i < samples.size(); ++i) placeSampleDescriptor(snapshot, samples[i].descriptor());
    return snapshot;
}

std::vector<ProductModelRuntimeProvider> SampleModels::runtimes(const std::filesystem::path& preparationFolder) const {
    std::vector<ProductModelRuntimeProvider> providers;
    for (const SampleModel& sample : samples) providers.push_back(sample.runtime(preparationFolder));
    return providers;
}

std::shared_ptr<HTTPTransport> SampleModels::treeTransport() const {
    // The transport takes its own shared pointers to the samples' transports and may outlive this
    // object.
    return std::make_shared<SampleModelsTreeTransport>(samples);
}

std::vector<CatalogEntry> SampleModels::measuredEntries() const {
    std::vector<CatalogEntry> entries;
    for (const SampleModel& sample : samples) {
        for (CatalogEntry& entry : sample.measuredEntries()) entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace corvane
