// The sample model a launch can run in place of real weights (which cannot run on a test machine):
// its folder and record, the catalog whose entry of the record's model (Kimi K3, or another family's
// generated chat preset) describes its artifact, the stated-scale runtime registered for that entry, and the transport its verification reads the published tree
// through.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/sample/SampleModelFolder.hpp"
#include "app/sample/SampleModelMemory.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane {

struct SampleModel {
    // How verification outcomes name the record its copy is checked against: digests written on
    // this machine by the sample tool, not published by the model's maker.
    static constexpr const char* digestRecordName = "the sample folder's own record (sample-model.json)";

    // The folder as given, made absolute and lexically normal.
    std::string folder;
    SampleModelRecord record;
    // The copy's memory figures once measureMemory ran.
    std::optional<SampleModelMemory> memory;

    // Reads the folder's record and checks its files' sizes; throws SampleModelError.
    static SampleModel open(const std::string& folder);

    // The artifact folder below the sample's folder.
    std::string artifactFolder() const;
    // The built-in entry of the record's model describing the sample's artifact: its repository and revision,
    // byte and file totals, no minimum budget and no licence to acknowledge.
    ModelDescriptor descriptor() const;
    // The built-in catalog's pinned models with the model's entry replaced by descriptor(), as a
    // saved list (the launch fetches none).
    ModelCatalogSnapshot catalog() const;
    // Measures the artifact's memory figures (scratch folders in `preparationFolder`); throws the
    // measurement's errors.
    void measureMemory(const std::filesystem::path& preparationFolder);
    // The catalog entry of descriptor() with the measured figures (while the process holds what it
    // holds now), so that the dial prices the sample as its runner does; none before measureMemory.
    std::vector<CatalogEntry> measuredEntries() const;
    ProductModelRuntimeProvider runtime(const std::filesystem::path& preparationFolder) const;
    std::shared_ptr<HTTPTransport> treeTransport() const;
};

}  // namespace corvane
