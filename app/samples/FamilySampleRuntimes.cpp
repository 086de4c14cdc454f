/*
 * Finds the record's model in the product family table and lets that entry build the runtime,
 * throwing SampleModelError when there is no entry or it has no sample runtime.
 */
#include "app/samples/FamilySampleRuntimes.hpp"

#include "app/families/ProductFamilies.hpp"

namespace corvane {

ModelRuntime makeFamilySampleRuntime(const SampleModelRecord& record, const std::string& artifactFolder,
                                     std::int64_t maximumNewTokens) {
    const FamilyEntry* family = productFamilies().findPublished(record.model);
    if (!family || !family->makeSampleRuntime)
        throw SampleModelError("no sample runtime serves " + record.model.rawValue);
    return family->makeSampleRuntime(record, artifactFolder, maximumNewTokens);
}

}  // namespace corvane
