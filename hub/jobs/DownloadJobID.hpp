// The identity of one download job for the whole of its life: a UUID, written in upper case.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "platform/text/Uuid.hpp"

namespace corvane {

struct DownloadJobID {
    Uuid rawValue;

    static DownloadJobID random() { return DownloadJobID{Uuid::random()}; }

    // Canonical upper-case hyphenated UUID text.
    std::string text() const { return rawValue.text(); }

    auto operator<=>(const DownloadJobID&) const = default;

    // An object with "rawValue" holding the UUID in either case; a bare string fails.
    static DownloadJobID decode(const StrictReader& reader);
};

// {"rawValue": upper-case UUID text}
void to_json(nlohmann::json& json, const DownloadJobID& value);

}  // namespace corvane

template <>
struct std::hash<corvane::DownloadJobID> {
    std::size_t operator()(const corvane::DownloadJobID& id) const noexcept {
        return std::hash<corvane::Uuid>{}(id.rawValue);
    }
};
