// The names an enum's values are stored and shown under, written once as one table: the name of a
// value and the value of a name. A value the table does not list takes the first entry's name, as
// a switch over the enum falls back; a name the table does not list has no value.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane {

template <class Enum, std::size_t N>
struct RawValueNames {
    std::array<std::pair<Enum, std::string_view>, N> entries{};

    constexpr std::string_view name(Enum value) const {
        for (const auto& [listed, name] : entries) {
            if (listed == value) return name;
        }
        return entries.front().second;
    }
    constexpr std::optional<Enum> value(std::string_view name) const {
        for (const auto& [listed, listedName] : entries) {
            if (listedName == name) return listed;
        }
        return std::nullopt;
    }
};

// rawValueNames<Mode>({{Mode::off, "off"}, {Mode::on, "on"}})
template <class Enum, std::size_t N>
constexpr RawValueNames<Enum, N> rawValueNames(const std::pair<Enum, std::string_view> (&entries)[N]) {
    static_assert(N > 0, "a table of names lists at least one value");
    RawValueNames<Enum, N> names;
    for (std::size_t i = 0; i < N; ++i) names.entries[i] = entries[i];
    return names;
}

}  // namespace corvane
