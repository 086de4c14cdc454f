// A download job record as stored by the download state store: the plan, options, file states,
// summary and error it holds.
#include "fuzz/support/FuzzSupport.hpp"
#include "hub/jobs/DownloadStateStore.hpp"
#include "hub/plans/DownloadPlan.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] {
        const auto state = decodeJobStateDocument(text);
        (void)jobStateDocumentText(state);
    });
    fuzz::refusalsAllowed([&] { validateDownloadPlan(DownloadPlan::decode(StrictReader::parse(text))); });
    fuzz::refusalsAllowed([&] { (void)IndexClaim::fromIndexJSON(text); });
    // The store's folder holding the record under its job's file name.
    const fuzz::ScratchFolder folder;
    (void)folder.write("00000000-0000-4000-8000-000000000000.json", text);
    fuzz::refusalsAllowed([&] { (void)FileDownloadStateStore(folder.path().string()).loadAll(); });
    return 0;
}
