// The sample models a running launch takes on from the storage locations it scans: a folder
// holding a prepared copy of any family, added in Storage or given at launch, becomes that model's
// entry and runtime, so its copy is listed, verified and chatted with like a downloaded one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane {

class LocalSampleAdopting {
public:
    struct Adopted {
        ModelID model;
        // Serves the sample's copy in place of the model's former runtime.
        ProductModelRuntimeProvider runtime;
        // The copy's measured entries, when it was measured.
        std::vector<CatalogEntry> measuredEntries;
        // Where the scan lists the sample's copy.
        std::string artifactFolder;
        // The budget new chats of the model start at when the home chose none.
        std::uint64_t defaultBudgetBytes = 0;
    };

    virtual ~LocalSampleAdopting() = default;
    // Takes on the samples the report's locations hold of models no sample serves yet, one per
    // model, and returns them. Thread: the caller's (the main executor).
    virtual std::vector<Adopted> adopt(const DiscoveryReport& report) = 0;
    // The snapshot with each sample's model's entry describing the sample's copy (added when the
    // snapshot has none).
    virtual ModelCatalogSnapshot applying(ModelCatalogSnapshot snapshot) const = 0;
    // The transport verification reads published trees through: the samples' records for their
    // repositories, `others` for the rest. Safe from any thread.
    virtual std::shared_ptr<HTTPTransport> routingTrees(std::shared_ptr<HTTPTransport> others) const = 0;
    // The name of the record a sample's copy is verified against; none for any other copy.
    virtual std::optional<std::string> localDigestRecord(const DiscoveredArtifact& copy) const = 0;
};

}  // namespace corvane
