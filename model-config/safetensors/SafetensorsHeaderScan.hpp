// One streaming pass over a safetensors JSON header that keeps only what the reader checks: per
// tensor record its "dtype", the elements of "shape" and "data_offsets" as header numbers, and the
// "__metadata__" members as text. Other members are skipped without being stored, so memory stays
// a small multiple of the header's size whatever the header holds. Caps: at most
// maximumTensorRecords records, and at most maximumMetadataBytes bytes of metadata keys and texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One tensor record as the header wrote it, before its checks.
struct SafetensorsRawRecord {
    bool isObject = false;
    std::optional<std::string> dtype;  // absent unless "dtype" is a string
    // Absent unless the member is a list; each element is a header number or absent.
    std::optional<std::vector<std::optional<std::int64_t>>> shape;
    std::optional<std::vector<std::optional<std::int64_t>>> dataOffsets;
};

struct SafetensorsHeaderScan {
    static constexpr std::uint64_t maximumTensorRecords = 1'000'000;
    static constexpr std::uint64_t maximumMetadataBytes = 16ull << 20;

    bool isObject = false;
    std::map<std::string, SafetensorsRawRecord> records;  // by name; a repeated name keeps its last record
    std::map<std::string, std::string> metadata;

    // Throws StrictReadError (InvalidJson) when the text is not one JSON value or nests deeper
    // than the JSON depth limit, and TinyK3Error (malformedSafetensors) past either cap.
    static SafetensorsHeaderScan scan(std::string_view text);
};

}  // namespace corvane
