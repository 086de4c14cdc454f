// DeepSeek V4.1 unit manifests: the same bytes opened as a block unit and as the global unit, up to
// their first payload file (the opener refuses every file, so nothing outside the input is touched).
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "storage/core/StorageCoreError.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    ModelFileAccess access;
    access.opener = [](const std::string& path) -> int { throw StorageCoreError::posix("open", path, 2); };
    fuzz::refusalsAllowed([&] { (void)DeepSeekV41BlockArtifact::openManifestData(text, "layers03", access); });
    fuzz::refusalsAllowed([&] { (void)DeepSeekV41BlockArtifact::openManifestData(text, "mtp00", access, "r", "v"); });
    fuzz::refusalsAllowed(
        [&] { (void)DeepSeekV41GlobalArtifact::openRooted(text, "global00", access, std::nullopt, std::nullopt, 4); });
    return 0;
}
