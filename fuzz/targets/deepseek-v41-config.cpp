// DeepSeek V4.1 inference and Hugging Face documents, each alone and the pair as one
// configuration (the input holds both, split at the first NUL byte).
#include "fuzz/support/FuzzSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV41Documents.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto parts = fuzz::splitInput(fuzz::asText(data, size), std::string_view("\0", 1), 2);
    const std::string_view inference = parts[0];
    const std::string_view config = parts.size() > 1 ? parts[1] : parts[0];
    fuzz::refusalsAllowed([&] { (void)deepseek_v41::decodeInferenceDocument(inference); });
    fuzz::refusalsAllowed([&] { (void)deepseek_v41::decodeHuggingFaceDocument(config); });
    fuzz::refusalsAllowed([&] { (void)DeepSeekV41Config::load(inference, config); });
    return 0;
}
