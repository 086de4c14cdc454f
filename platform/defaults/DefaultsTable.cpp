/*
 * Keeps values in their encoded JSON form and converts them only on the way in and out, with one
 * mutex guarding both the entries and the version.
 */
#include "platform/defaults/DefaultsTable.hpp"

namespace corvane {

// Leaves version_ alone, so freshly loaded content does not count as an unsaved change.
void DefaultsTable::load(const nlohmann::json& document) {
    std::lock_guard lock(mutex_);
    entries_.clear();
    for (const auto& [key, stored] : document.items()) entries_.emplace(key, stored);
}

std::optional<DefaultsValue> DefaultsTable::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // An entry that does not decode reads as absent but stays in the table, so a snapshot still
    // carries it.
    return decodeDefaultsValue(found->second);
}

void DefaultsTable::set(std::string_view key, const DefaultsValue& value) {
    nlohmann::json stored = encodeDefaultsValue(value);
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(key), std::move(stored));
    ++version_;
}

void DefaultsTable::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    // Removing a missing key is no change; set, by contrast, advances the version even when the
    // value is the same.
    if (found == entries_.end()) return;
    entries_.erase(found);
    ++version_;
}

std::vector<std::string> DefaultsTable::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

std::uint64_t DefaultsTable::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

nlohmann::json DefaultsTable::snapshot(std::uint64_t& version) const {
    std::lock_guard lock(mutex_);
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, stored] : entries_) document[key] = stored;
    version = version_;
    return document;
}

}  // namespace corvane
