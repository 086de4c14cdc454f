// DeepSeek V4 layer unit manifest: priced by its census, and admitted up to its first payload file
// (the opener refuses every file, so nothing outside the input is touched).
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "storage/core/StorageCoreError.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] { (void)DeepSeekV4LayerArtifact::manifestCensus(text, "layers03"); });
    DeepSeekV4LayerArtifact::OpenOptions options;
    options.fileAccess.opener = [](const std::string& path) -> int { throw StorageCoreError::posix("open", path, 2); };
    fuzz::refusalsAllowed([&] { (void)DeepSeekV4LayerArtifact::open(text, "layers03", options); });
    return 0;
}
