// The run records a result document or a run trace embeds (summary, telemetry, payload-flow
// samples) in both date forms, re-encoded once decoded; and the coded-run report that runners
// write beside them.
#include "experts/coded/CodedRunRecord.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] {
        const auto document = StrictReader::parse(text);
        for (const auto coding : {RecordCoding::resultDocument(), RecordCoding::applicationDocument()}) {
            fuzz::refusalsAllowed([&] { (void)encodeRunSummary(decodeRunSummary(document, coding), coding); });
            fuzz::refusalsAllowed([&] { (void)encodeRunTelemetry(decodeRunTelemetry(document, coding), coding); });
            fuzz::refusalsAllowed(
                [&] { (void)encodeRunPayloadFlowSample(decodeRunPayloadFlowSample(document, coding), coding); });
        }
    });
    fuzz::refusalsAllowed([&] {
        const auto json = parseBoundedJSON<nlohmann::json>(text);
        fuzz::refusalsAllowed([&] { (void)json.get<CodedRunRecord>(); });
    });
    return 0;
}
