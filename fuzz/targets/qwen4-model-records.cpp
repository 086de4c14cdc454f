// The Qwen4 model's stored records: a stream schedule, a read-ahead report, a decode profile
// summary and a pass transient estimate, each read back from the same document through the strict
// reader; whatever decodes must write and read back to the same value.
#include <cstdlib>

#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "qwen4/profile/Qwen4DecodeProfile.hpp"
#include "qwen4/state/Qwen4PassTransient.hpp"
#include "qwen4/stream/Qwen4StreamReadAhead.hpp"
#include "qwen4/stream/Qwen4StreamSchedule.hpp"

using namespace corvane;

namespace {

template <typename Record>
void roundTrip(const nlohmann::json& document) {
    fuzz::refusalsAllowed([&] {
        const Record record = document.get<Record>();
        if (nlohmann::json(record).get<Record>() != record) std::abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const nlohmann::json document = parseBoundedJSON<nlohmann::json>(fuzz::asText(data, size));
        roundTrip<Qwen4StreamSchedule>(document);
        roundTrip<Qwen4StreamReadAhead>(document);
        roundTrip<Qwen4DecodeProfile::Summary>(document);
        roundTrip<Qwen4PassTransient>(document);
        roundTrip<Qwen4ProfileMode>(document);
    });
    return 0;
}
