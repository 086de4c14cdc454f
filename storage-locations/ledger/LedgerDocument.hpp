// The stored form of the ledgers' records in the user defaults: a JSON document's text kept as a
// data value, and read back as a strict JSON reader.
#pragma once

#include <string_view>

#include "platform/defaults/DefaultsValue.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

inline DefaultsData ledgerData(std::string_view text) { return DefaultsData(text.begin(), text.end()); }

inline std::string_view ledgerText(const DefaultsData& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Throws StrictReadError when the bytes are not JSON.
inline StrictReader ledgerDocument(const DefaultsData& data) { return StrictReader::parse(ledgerText(data)); }

}  // namespace corvane
