/*
 * Makes a document encodable by swapping non-finite numbers for text, then dumps it and can attach
 * it to a result. The places are collected during the swap, because afterwards those values are
 * ordinary strings.
 */
#include "scenarios/harness/ReportJSON.hpp"

#include <cmath>

namespace corvane {

namespace {

// Walks the tree in place, extending the pointer per key or index: {"a":[inf]} gets the text "inf"
// and adds "/a/0" to found.
void replaceNonFinite(nlohmann::json& value, const std::string& pointer, std::vector<std::string>& found) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            value = "nan";
        } else if (std::isinf(number)) {
            value = number > 0 ? "inf" : "-inf";
        } else {
            return;
        }
        found.push_back(pointer.empty() ? "/" : pointer);
    } else if (value.is_object()) {
        for (auto item = value.begin(); item != value.end(); ++item) {
            replaceNonFinite(item.value(), pointer + "/" + item.key(), found);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            replaceNonFinite(value[i], pointer + "/" + std::to_string(i), found);
    }
}

}  // namespace

EncodedReport encodeReport(nlohmann::json document) {
    EncodedReport report;
    // Has to come before dump(), which would write non-finite numbers as null.
    replaceNonFinite(document, "", report.nonFiniteFields);
    try {
        report.text = document.dump(2);
    } catch (const nlohmann::json::exception&) {
        // dump() throws on text that is not valid UTF-8; the caller then gets no text but still
        // the field list.
        report.text.reset();
    }
    return report;
}

std::optional<std::string> nonFiniteNote(const EncodedReport& report) {
    if (report.nonFiniteFields.empty()) return std::nullopt;
    std::string note = "non-finite values written as text: ";
    for (std::size_t i = 0; i < report.nonFiniteFields.size(); ++i) {
        if (i > 0) note += ", ";
        note += report.nonFiniteFields[i];
    }
    return note;
}

void attachDocument(ScenarioResult& result, nlohmann::json document, const std::string& filename,
                    const std::function<void(const std::string&)>& log) {
    const EncodedReport encoded = encodeReport(std::move(document));
    if (const auto note = nonFiniteNote(encoded); note && log) log(*note);
    result.json = encoded.text;
    // The filename is set even when encoding failed; HarnessController needs both before it
    // writes.
    result.jsonFilename = filename;
}

}  // namespace corvane
