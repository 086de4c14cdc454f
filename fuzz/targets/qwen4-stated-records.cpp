// The stated Qwen4 run's stored records: a conversation turn and the whole run record, each read
// back from the same document through the strict reader (a negative count or a fractional id is
// refused, never wrapped or cut); whatever decodes must write and read back to the same value.
#include <cstdlib>

#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "qwen4/chat/Qwen4Conversation.hpp"
#include "qwen4/stated/Qwen4StatedRunRecord.hpp"

using namespace corvane;

namespace {

template <typename Record>
void roundTrip(const nlohmann::json& document) {
    fuzz::refusalsAllowed([&] {
        const Record record = document.get<Record>();
        // NaN never equals itself; compare the written documents.
        if (nlohmann::json(nlohmann::json(record).get<Record>()).dump() != nlohmann::json(record).dump()) std::abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const nlohmann::json document = parseBoundedJSON<nlohmann::json>(fuzz::asText(data, size));
        roundTrip<Qwen4Conversation::Turn>(document);
        roundTrip<Qwen4StatedRun::Record>(document);
        fuzz::refusalsAllowed([&] { (void)Qwen4StatedRun::decodeRecordText(fuzz::asText(data, size)); });
    });
    return 0;
}
