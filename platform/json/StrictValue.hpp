// Reading one JSON value into a C++ value by the strict reader's rules, for from_json functions
// whose keys are their members: integers must be whole numbers in the type's range (so -1 is no
// unsigned count and 1.5 no integer), doubles any number, booleans and strings exactly those;
// vectors, optionals and maps of text keys are read element by element; any other type through its
// own from_json. Every refusal is a StrictReadError naming the value's path.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/StrictReader.hpp"

namespace corvane {

template <class T>
struct IsStrictVector : std::false_type {};
template <class U, class A>
struct IsStrictVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStrictOptional : std::false_type {};
template <class U>
struct IsStrictOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsStrictTextMap : std::false_type {};
template <class U, class C, class A>
struct IsStrictTextMap<std::map<std::string, U, C, A>> : std::true_type {};

template <class T>
T strictValue(const StrictReader& reader) {
    if constexpr (std::is_same_v<T, bool>) {
        return reader.boolean();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        const std::int64_t value = reader.int64();
        if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) reader.fail("integer");
        return static_cast<T>(value);
    } else if constexpr (std::is_integral_v<T>) {
        const std::uint64_t value = reader.uint64();
        if (value > std::numeric_limits<T>::max()) reader.fail("unsigned integer");
        return static_cast<T>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(reader.number());
    } else if constexpr (std::is_same_v<T, std::string>) {
        return reader.string();
    } else if constexpr (IsStrictOptional<T>::value) {
        if (reader.isNull()) return T{};
        return T{strictValue<typename T::value_type>(reader)};
    } else if constexpr (IsStrictVector<T>::value) {
        T values;
        for (const StrictReader& element : reader.elements())
            values.push_back(strictValue<typename T::value_type>(element));
        return values;
    } else if constexpr (IsStrictTextMap<T>::value) {
        T values;
        for (const auto& [key, member] : reader.members())
            values.emplace(key, strictValue<typename T::mapped_type>(member));
        return values;
    } else {
        return reader.json().template get<T>();
    }
}

// The member `key`, required (StrictReadError Missing when it is not there).
template <class T>
void readStrictMember(const StrictReader& object, std::string_view key, T& into) {
    into = strictValue<T>(object.member(key));
}

// The member `key` when present and not null; absent otherwise.
template <class T>
void readStrictOptionalMember(const StrictReader& object, std::string_view key, std::optional<T>& into) {
    const auto member = object.optionalMember(key);
    into = member ? std::optional<T>(strictValue<T>(*member)) : std::nullopt;
}

}  // namespace corvane
