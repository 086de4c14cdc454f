// How a document that embeds run records writes its dates and bytes. The records fix no date
// form: the runners' result documents write seconds since 2001-01-01 UTC as a number, the
// application's traces and conversations ISO-8601 text. Bytes are written as Base64 text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class RecordDateForm { referenceDateSeconds, iso8601 };

struct RecordCoding {
    RecordDateForm dates = RecordDateForm::referenceDateSeconds;

    // The runners' result documents.
    static RecordCoding resultDocument() { return {RecordDateForm::referenceDateSeconds}; }
    // The application's run traces and conversations.
    static RecordCoding applicationDocument() { return {RecordDateForm::iso8601}; }

    nlohmann::json encodeDate(SystemTime time) const;
    // Fails with the member's path when the value is not a date of this form.
    SystemTime decodeDate(const StrictReader& value) const;
    static nlohmann::json encodeBytes(const std::vector<std::uint8_t>& bytes);
    static std::vector<std::uint8_t> decodeBytes(const StrictReader& value);
};

}  // namespace corvane
