// The Qwen4 runner's stored planning records: a byte census, a memory policy, a memory plan, a
// step score and a turn's reads, each read back from the same document through the strict reader;
// whatever decodes must write and read back to the same value.
#include <cmath>
#include <cstdlib>

#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"
#include "qwen4/runner/Qwen4StatedRunReads.hpp"
#include "qwen4/runner/Qwen4StepScore.hpp"

using namespace corvane;

namespace {

template <typename Record>
void roundTrip(const nlohmann::json& document) {
    fuzz::refusalsAllowed([&] {
        const Record record = document.get<Record>();
        const Record again = nlohmann::json(record).get<Record>();
        if constexpr (std::is_same_v<Record, Qwen4StepScore>) {
            // NaN never equals itself; compare the written documents instead.
            if (nlohmann::json(again).dump() != nlohmann::json(record).dump()) std::abort();
        } else if (again != record) {
            std::abort();
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const nlohmann::json document = parseBoundedJSON<nlohmann::json>(fuzz::asText(data, size));
        roundTrip<Qwen4ByteCensus>(document);
        roundTrip<Qwen4MemoryPolicy>(document);
        roundTrip<Qwen4MemoryPlan>(document);
        roundTrip<Qwen4StepScore>(document);
        roundTrip<Qwen4StatedRun::Reads>(document);
        fuzz::refusalsAllowed([&] {
            const Qwen4MemoryPlan plan = document.get<Qwen4MemoryPlan>();
            (void)plan.requiredBudgetBytes();
            (void)plan.pinnedBytes();
            (void)plan.streamSchedule();
        });
    });
    return 0;
}
