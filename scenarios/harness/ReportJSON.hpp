// Encoding of scenario documents: pretty-printed, keys sorted, and every number that JSON cannot
// carry (an infinite margin, a NaN logit) written as the text "inf", "-inf" or "nan" instead of
// dropping the document; the places where that happened are listed so that the run can log them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenarios/harness/HarnessScenario.hpp"

namespace corvane {

struct EncodedReport {
    std::optional<std::string> text;           // absent when the document could not be encoded
    std::vector<std::string> nonFiniteFields;  // JSON pointers of the values written as text
};

EncodedReport encodeReport(nlohmann::json document);

// "non-finite values written as text: /a/0, /b" or absent when there were none.
std::optional<std::string> nonFiniteNote(const EncodedReport& report);

// The encoded document as a result's JSON under `filename`; the note above, when there is one, goes
// to `log`.
void attachDocument(ScenarioResult& result, nlohmann::json document, const std::string& filename,
                    const std::function<void(const std::string&)>& log);

}  // namespace corvane
