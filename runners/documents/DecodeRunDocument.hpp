// The run document a family's decode run writes: the fields every decode run document carries
// (DecodeRunFields), the handle, the prompt and generated ids and where the peak came from; with
// the form a family writes the ids and the handle in, and the coders a family's document calls for
// them. A family's document derives from it (directly, or through PhasedRunDocument), adds its own
// fields, and writes and reads them beside these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "runners/documents/DecodeRunFields.hpp"

namespace corvane {

// How a family's document writes the ids and the handle.
struct DecodeRunDocumentForm {
    const char* promptTokenIDsKey = "promptTokenIDs";
    const char* generatedTokenIDsKey = "generatedTokenIDs";
    // The handle as {"rawValue": "<uuid>"} rather than as the uuid's text.
    bool handleAsRawValue = false;
};

struct DecodeRunDocument : DecodeRunFields {
    // The run handle's uuid text.
    std::string handle;
    std::vector<std::int64_t> promptTokenIDs;
    std::vector<std::int64_t> generatedTokenIDs;
    // Where the peak came from ("VmHWM" or "sampled"); absent in documents written before the peak
    // named its source.
    std::optional<std::string> peakFootprintSource;
    // The largest footprint sample beside the peak, where the family records it.
    std::optional<std::uint64_t> sampledPeakFootprintBytes;

    bool operator==(const DecodeRunDocument&) const = default;
};

// Writes the document's fields into `json` (an object) in `form`; throws JSONEncodingError naming
// the first non-finite number among them.
void encodeDecodeRunDocument(const DecodeRunDocument& document, nlohmann::json& json,
                             const DecodeRunDocumentForm& form = {});
// Reads them back in `form`: required keys must be present, optional keys may be missing; throws
// StrictReadError.
void decodeDecodeRunDocument(const StrictReader& reader, DecodeRunDocument& document,
                             const DecodeRunDocumentForm& form = {});
// Throws JSONEncodingError when any number of a whole document, nested coders' values included,
// is not finite.
void requireFiniteRunDocument(const nlohmann::json& json);
// A whole document's bytes (pretty-printed, keys sorted), or absent when `encode` finds a number
// that is not finite.
std::optional<std::vector<std::uint8_t>> decodeRunDocumentBytes(const std::function<nlohmann::json()>& encode);

}  // namespace corvane
