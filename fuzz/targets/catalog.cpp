// The catalog snapshot document, decoded alone and loaded as the catalog cache file.
#include "catalog/snapshot/CatalogCache.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    // Encoding runs only on a snapshot that decode accepted, since a refusal leaves the lambda
    // first.
    fuzz::refusalsAllowed([&] {
        const auto snapshot = ModelCatalogSnapshot::decode(text);
        nlohmann::json encoded;
        to_json(encoded, snapshot);
    });
    // Declared before the cache so that the folder outlives it. The load runs even when the decode
    // above refused the same text.
    const fuzz::ScratchFolder folder;
    FileCatalogCache cache(folder.write("model-catalog.json", text));
    fuzz::refusalsAllowed([&] { (void)cache.load(); });
    return 0;
}
