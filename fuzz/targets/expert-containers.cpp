// A routed-expert container folder: "manifest.json" and the tile containers it names (the input
// carries the folder, fuzz::writeFolderFiles), loaded as a container set.
#include "experts/containers/RoutedExpertContainers.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const fuzz::ScratchFolder folder;
    const auto directory = folder.path() / "experts";
    (void)fuzz::writeFolderFiles(directory, "manifest.json", fuzz::asText(data, size));
    fuzz::refusalsAllowed([&] {
        const auto containers = RoutedExpertContainers::load(directory.string());
        for (const auto& keyed : containers.entries()) {
            fuzz::refusalsAllowed([&] { (void)keyed.second.byteLength(); });
        }
    });
    return 0;
}
