// A stored DeepSeek V4 product memory plan: read back through the strict reader.
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/StrictReader.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] {
        const DeepSeekV4ProductMemoryPlan plan = DeepSeekV4ProductMemoryPlan::decode(StrictReader::parse(text));
        (void)plan.accountsForDeclaredBudget();
        (void)plan.shortfallBytes();
    });
    return 0;
}
