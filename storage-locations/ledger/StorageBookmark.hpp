// The name a chosen folder is remembered under, and the small history record kept for it: when it
// was remembered and where, its bookmark's size, the last successful opening and how often
// openings happened and came back stale. The record's stored JSON form lives here too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct StorageKey {
    std::string rawValue;

    // Unused by the system; kept as a named key.
    static StorageKey artifactRoot() { return StorageKey{"artifact-root"}; }

    auto operator<=>(const StorageKey&) const = default;
};

// The bare string.
void to_json(nlohmann::json& json, const StorageKey& key);

struct StorageBookmark {
    StorageKey key;
    SystemTime createdAt;
    std::string recordedPath;
    std::int64_t byteCount = 0;
    std::optional<std::string> lastResolvedPath;
    std::optional<SystemTime> lastResolvedAt;
    std::int64_t resolveCount = 0;
    std::int64_t staleRewriteCount = 0;

    // Last opened somewhere other than where it was remembered.
    bool hasMoved() const { return lastResolvedPath && *lastResolvedPath != recordedPath; }

    bool operator==(const StorageBookmark&) const = default;

    // Every key required except the two last-resolution ones; dates in whole seconds.
    static StorageBookmark decode(const StrictReader& reader);
};

// Keys as the field names; absent last-resolution values left out; dates in whole seconds.
void to_json(nlohmann::json& json, const StorageBookmark& value);

// Compact, keys sorted, "/" unescaped: the stored form.
std::string storageBookmarkText(const StorageBookmark& value);

}  // namespace corvane

template <>
struct std::hash<corvane::StorageKey> {
    std::size_t operator()(const corvane::StorageKey& key) const noexcept {
        return std::hash<std::string>{}(key.rawValue);
    }
};
