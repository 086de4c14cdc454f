// The JSON form of a record of plain counts and byte figures (the memory plans): one key per
// member, written in the table's order as numbers and read back in the same order, the first key
// that fails naming the reader's error; a key marked optional that is missing reads as 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/StrictReader.hpp"

namespace corvane {

template <typename Record>
class NumberRecordKeys {
public:
    struct Key {
        std::string_view name;
        std::variant<std::uint64_t Record::*, std::int64_t Record::*> member;
        bool optional = false;
    };

    explicit NumberRecordKeys(std::vector<Key> keys) : keys_(std::move(keys)) {}

    // Replaces `json` with an object of every key.
    template <typename Json>
    void encode(Json& json, const Record& record) const {
        json = Json::object();
        for (const Key& key : keys_) {
            std::visit([&](auto member) { json[std::string(key.name)] = record.*member; }, key.member);
        }
    }

    // Throws StrictReadError naming the first required key that is missing or any key of another type.
    Record decode(const StrictReader& reader) const {
        Record record;
        for (const Key& key : keys_) {
            if (const auto* wide = std::get_if<std::uint64_t Record::*>(&key.member)) {
                record.** wide = key.optional ? reader.optionalUInt64(key.name).value_or(0) : reader.uint64(key.name);
            } else {
                const auto count = std::get<std::int64_t Record::*>(key.member);
                record.*count = key.optional ? reader.optionalInt64(key.name).value_or(0) : reader.int64(key.name);
            }
        }
        return record;
    }

private:
    std::vector<Key> keys_;
};

}  // namespace corvane
