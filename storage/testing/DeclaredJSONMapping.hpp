// Round-trip tests for records whose JSON mapping is declared member by member: a test file
// instantiates DeclaredJSONMapping with mapping<Record>(name, text) cases, and each record must read
// and write exactly its text and refuse the text with any one key missing.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::testing {

struct MappingCase {
    std::string name;
    std::string text;
    // Decodes the text into the record and encodes it again.
    std::function<nlohmann::json(const nlohmann::json&)> roundTrip;
};

inline void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name << ' ' << c.text; }

template <class Record>
MappingCase mapping(std::string name, std::string text) {
    return {std::move(name), std::move(text),
            [](const nlohmann::json& json) { return nlohmann::json(json.get<Record>()); }};
}

inline std::string mappingCaseName(const ::testing::TestParamInfo<MappingCase>& info) { return info.param.name; }

class DeclaredJSONMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(DeclaredJSONMapping, WritesTheTextItRead) {
    const MappingCase& c = GetParam();
    EXPECT_EQ(c.roundTrip(nlohmann::json::parse(c.text)).dump(), c.text);
}

TEST_P(DeclaredJSONMapping, EveryKeyIsRequired) {
    const MappingCase& c = GetParam();
    const nlohmann::json full = nlohmann::json::parse(c.text);
    for (const auto& item : full.items()) {
        nlohmann::json missing = full;
        missing.erase(item.key());
        EXPECT_THROW(c.roundTrip(missing), nlohmann::json::exception) << item.key();
    }
}

}  // namespace corvane::testing
