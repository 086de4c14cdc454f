// The hub's model listing as the live catalog source reads it: listing pages with their "link"
// headers, then each listed repository resolved (revision record, tree pages, files), every
// answer scripted by the input (fuzz::scriptedResponses).
#include "fuzz/support/FuzzSupport.hpp"
#include "fuzz/support/ScriptedHub.hpp"
#include "hub/catalog-source/HuggingFaceCatalogSource.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto responses = fuzz::scriptedResponses(fuzz::asText(data, size));
    const auto endpoint = URL::parse("https://hub.example");
    fuzz::refusalsAllowed([&] {
        HuggingFaceCatalogSource source("owner", *endpoint, std::make_shared<fuzz::ScriptedTransport>(responses));
        (void)source.listPublishedModels(CancellationToken());
    });
    fuzz::refusalsAllowed([&] {
        HuggingFaceCatalogSource source("owner", *endpoint, std::make_shared<fuzz::ScriptedTransport>(responses));
        (void)source.fetchCatalog(CancellationToken());
    });
    return 0;
}
