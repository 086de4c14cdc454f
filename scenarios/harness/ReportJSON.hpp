// Encoding of scenario documents: pretty-printed, keys sorted, and every number that JSON cannot
// carry (an infinite margin, a NaN logit) written as the text "inf", "-inf" or "nan" instead of
// dropping the document; the places where that happened are listed so that the run can log them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct EncodedReport {
    std::optional<std::string> text;           // absent when the document could not be encoded
    std::vector<std::string> nonFiniteFields;  // JSON pointers of the values written as text
};

EncodedReport encodeReport(nlohmann::json document);

// "non-finite values written as text: /a/0, /b" or absent when there were none.
std::optional<std::string> nonFiniteNote(const EncodedReport& report);

}  // namespace corvane
