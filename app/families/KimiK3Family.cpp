// The Kimi K3 family's entry: its product runtime and the locally built coded copy's (whose coded
// repositories the K3 fixture describes), a plan from the catalog's figures, and a generated sample whose plain artifact is given its tokenizer files
// and index.json, run on the prepared sample runtime.
#include "app/families/ProductFamilies.hpp"
#include "app/sample/SampleModelRuntime.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "run-control/runtimes/K3ProductRuntime.hpp"

namespace corvane {

FamilyEntry kimiK3Family() {
    FamilyEntry entry;
    entry.family = ChatModelFamily::kimiK3;
    entry.model = ModelID::kimiK3;
    entry.makeRuntime = [] { return makeK3Runtime(false); };
    entry.developmentRuntime = ProductModelRuntimeProvider{ModelID::kimiK3Coded, [] { return makeK3Runtime(true); }};
    entry.fixtureDescribes = [](const ModelID& model, const std::string& repository) {
        return model == ModelID::kimiK3Coded && PreparedCatalogEntries::isCodedKimiK3Repository(repository);
    };
    entry.sample = {"Kimi K3", std::string(sampleModelArtifactFolder), "index.json"};
    entry.writeSampleFiles = [](const std::string& folder) { return writeSampleModelFiles(folder); };
    entry.makePreparedSampleRuntime = [](const std::filesystem::path& preparationFolder) {
        return makeSampleModelRuntime(preparationFolder);
    };
    return entry;
}

}  // namespace corvane
