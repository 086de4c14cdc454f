// The JSON form of a record whose keys are its members' names, with members of any kind: one key a
// member, written in the table's order (an optional member only when it holds a value) and read
// back in the same order by the strict reader's rules (StrictValue: whole numbers in range, the
// member's own from_json for its other kinds), the first key that fails naming the reader's error;
// an optional member that is missing or null reads as absent.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/StrictValue.hpp"

namespace corvane {

template <typename Record, typename T>
struct RecordKey {
    std::string_view name;
    T Record::*member;
};

template <typename Record, typename T>
constexpr RecordKey<Record, T> recordKey(std::string_view name, T Record::*member) {
    return {name, member};
}

template <typename Record, typename... T>
class RecordKeys {
public:
    explicit RecordKeys(RecordKey<Record, T>... keys) : keys_(keys...) {}

    // Replaces `json` with an object of every key whose member is not an absent optional.
    template <typename Json>
    void encode(Json& json, const Record& record) const {
        json = Json::object();
        std::apply([&](const auto&... key) { (put(json, key.name, record.*(key.member)), ...); }, keys_);
    }

    // Reads every key into `record`, in the table's order. Throws StrictReadError.
    void decode(const StrictReader& reader, Record& record) const {
        std::apply([&](const auto&... key) { (take(reader, key.name, record.*(key.member)), ...); }, keys_);
    }
    Record decode(const StrictReader& reader) const {
        Record record;
        decode(reader, record);
        return record;
    }

private:
    template <typename Json, typename V>
    static void put(Json& json, std::string_view key, const V& value) {
        if constexpr (IsStrictOptional<V>::value) {
            if (value) json[std::string(key)] = *value;
        } else {
            json[std::string(key)] = value;
        }
    }

    template <typename V>
    static void take(const StrictReader& reader, std::string_view key, V& into) {
        if constexpr (IsStrictOptional<V>::value) {
            readStrictOptionalMember(reader, key, into);
        } else {
            readStrictMember(reader, key, into);
        }
    }

    std::tuple<RecordKey<Record, T>...> keys_;
};

}  // namespace corvane
