// The key/value table behind both user-defaults stores: stored JSON forms under a lock,
// with a version that every change advances (so a writer can tell what it has saved).
#pragma once

#include "platform/defaults/DefaultsValue.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class DefaultsTable {
public:
    DefaultsTable() = default;

    // Replaces every entry with the members of a loaded document (an object).
    void load(const nlohmann::json& document);

    std::optional<DefaultsValue> value(std::string_view key) const;
    void set(std::string_view key, const DefaultsValue& value);
    void remove(std::string_view key);
    std::vector<std::string> keys() const;

    std::uint64_t version() const;
    // The whole table as one JSON object, with the version it reflects.
    nlohmann::json snapshot(std::uint64_t& version) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json, std::less<>> entries_;
    std::uint64_t version_ = 0;
};

}  // namespace corvane
