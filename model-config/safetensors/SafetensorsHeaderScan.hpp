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

// One tensor record as the header wrote it, before its checks, held compactly: list elements that
// are not header numbers are kept as notANumber, "data_offsets" inline (only two are valid).
struct SafetensorsRawRecord {
    static constexpr std::int64_t notANumber = -1;  // header numbers are never negative

    bool isObject = false;
    std::optional<std::string> dtype;  // absent unless "dtype" is a string
    bool hasShape = false;             // "shape" is a list
    std::vector<std::int64_t> shape;
    bool hasDataOffsets = false;  // "data_offsets" is a list
    std::uint64_t dataOffsetCount = 0;
    std::int64_t dataOffsets[2] = {notANumber, notANumber};  // the first two elements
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
