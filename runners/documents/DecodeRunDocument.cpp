#include "runners/documents/DecodeRunDocument.hpp"

#include <functional>

#include "platform/json/JSONText.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {

void encodeDecodeRunDocument(const DecodeRunDocument& p, nlohmann::json& json, const DecodeRunDocumentForm& form) {
    encodeDecodeRunFields(p, json);
    if (form.handleAsRawValue) {
        json["handle"] = {{"rawValue", p.handle}};
    } else {
        json["handle"] = p.handle;
    }
    json[form.promptTokenIDsKey] = p.promptTokenIDs;
    json[form.generatedTokenIDsKey] = p.generatedTokenIDs;
    if (p.peakFootprintSource) json["peakFootprintSource"] = *p.peakFootprintSource;
    if (p.sampledPeakFootprintBytes) json["sampledPeakFootprintBytes"] = *p.sampledPeakFootprintBytes;
}

void decodeDecodeRunDocument(const StrictReader& r, DecodeRunDocument& p, const DecodeRunDocumentForm& form) {
    decodeDecodeRunFields(r, p);
    p.handle = form.handleAsRawValue ? r.member("handle").string("rawValue") : r.string("handle");
    p.promptTokenIDs = r.int64Array(form.promptTokenIDsKey);
    p.generatedTokenIDs = r.int64Array(form.generatedTokenIDsKey);
    p.peakFootprintSource = r.optionalString("peakFootprintSource");
    p.sampledPeakFootprintBytes = r.optionalUInt64("sampledPeakFootprintBytes");
}

void requireFiniteRunDocument(const nlohmann::json& json) {
    if (const std::string pointer = firstNonFiniteNumber(json); !pointer.empty()) throw JSONEncodingError(pointer);
}

std::optional<std::vector<std::uint8_t>> decodeRunDocumentBytes(const std::function<nlohmann::json()>& encode) {
    try {
        const std::string text = jsonText(encode(), JSONTextStyle{true, true});
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const JSONEncodingError&) {
        return std::nullopt;
    }
}

}  // namespace corvane
