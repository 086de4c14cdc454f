// A scenario document's telemetry sample: read back from its JSON form, written again and read once
// more, which must give the same sample; and the document encoder's pass over any JSON value, whose
// text must parse again.
#include <cstdlib>

#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "scenarios/harness/ReportJSON.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const nlohmann::json document = parseBoundedJSON<nlohmann::json>(fuzz::asText(data, size));
        const EncodedReport encoded = encodeReport(document);
        if (encoded.text) (void)parseBoundedJSON<nlohmann::json>(*encoded.text);
        const HarnessTelemetry sample = document.get<HarnessTelemetry>();
        if (nlohmann::json(sample).get<HarnessTelemetry>() != sample) std::abort();
    });
    return 0;
}
