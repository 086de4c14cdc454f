// A Qwen expert containers folder: "manifest.json" and the tile containers it names (the input
// carries the folder, fuzz::writeFolderFiles), loaded and every expert's tile located.
#include "fuzz/support/FuzzSupport.hpp"
#include "qwen4/experts/QwenExpertContainers.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const fuzz::ScratchFolder folder;
    const auto directory = folder.path() / "experts";
    (void)fuzz::writeFolderFiles(directory, "manifest.json", fuzz::asText(data, size));
    fuzz::refusalsAllowed([&] {
        const auto containers = QwenExpertContainers::load(directory.string());
        for (const auto& item : containers.entries()) {
            const auto& entry = item.second;
            for (const std::int64_t expert : entry.tileExperts) {
                fuzz::refusalsAllowed([&] { (void)entry.tileRegion(expert, 0); });
            }
        }
    });
    return 0;
}
