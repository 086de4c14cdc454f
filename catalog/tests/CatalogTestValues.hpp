// Descriptors and snapshots shared by the catalog tests.
#pragma once

#include <chrono>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"

namespace corvane::testing_values {

// A complete descriptor with a runner and a pinned source: the default revision is forty hex
// letters. Its totals are 1000 + 20 = 1020 bytes and 4 + 2 = 6 files, which other tests rely on.
// The display name stays "Model A" whatever id is passed.
inline ModelDescriptor hubDescriptor(std::string id = "model-a", std::string repo = "selvarek/Model-A-corvane",
                                     std::string revision = std::string(40, 'a')) {
    ModelDescriptor d;
    d.id = ModelID{std::move(id)};
    d.displayName = "Model A";
    d.architecture = ModelArchitecture::deepseekV41FlashMoE;
    d.layout = ArtifactLayout::v41FlashUnitBundle;
    d.source = ModelSource::huggingFaceRepo({std::move(repo), std::move(revision)});
    d.payloadBytes = 1000;
    d.metadataBytes = 20;
    d.payloadFileCount = 4;
    d.metadataFileCount = 2;
    d.largestFileBytes = 400;
    d.minimumBudgetBytes = 3'410'000'000ULL;
    d.runner = RunnerAvailability::decodeRunner;
    d.licenseName = "MIT License";
    d.licenseAcknowledgementRequired = true;
    d.notes = {"first note", "second/note"};
    return d;
}

// A fixed time without a fraction of a second, so comparing snapshots after a trip through text
// does not depend on how finely times are written.
inline SystemTime wholeSecondTime() {
    using namespace std::chrono;
    return SystemTime{seconds{1'769'851'800}};  // 2026-01-31T09:30:00Z
}

// Keeps the models in the order given and does not look for duplicate ids. The origin is live
// unless the caller says otherwise.
inline ModelCatalogSnapshot snapshotOf(std::vector<ModelDescriptor> models,
                                       ModelCatalogSnapshot::Origin origin = ModelCatalogSnapshot::Origin::live) {
    ModelCatalogSnapshot snapshot;
    snapshot.schemaVersion = 1;
    snapshot.generatedAt = wholeSecondTime();
    snapshot.origin = origin;
    snapshot.models = std::move(models);
    snapshot.retained = RetainedPublications::all();
    return snapshot;
}

}  // namespace corvane::testing_values
