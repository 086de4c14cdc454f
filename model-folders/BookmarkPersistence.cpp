/*
 * Keeps bookmark bytes by key, either in a map guarded by a mutex or in user defaults entries
 * named prefix plus key. The in-memory methods each hold the lock for their whole body and return
 * copies, so callers never hold references into the map. Because that mutex is not recursive,
 * these methods must not call one another.
 */
#include "model-folders/BookmarkPersistence.hpp"

namespace corvane {

InMemoryBookmarkPersistence::InMemoryBookmarkPersistence(std::map<std::string, std::vector<std::uint8_t>> initial)
    : storage(std::move(initial)) {}

std::optional<std::vector<std::uint8_t>> InMemoryBookmarkPersistence::load(const std::string& key) {
    std::lock_guard guard(lock);
    auto it = storage.find(key);
    if (it == storage.end()) return std::nullopt;
    return it->second;
}

void InMemoryBookmarkPersistence::save(const std::vector<std::uint8_t>& data, const std::string& key) {
    std::lock_guard guard(lock);
    // Indexing creates a missing entry, so first saves and replacements take the same path.
    storage[key] = data;
}

void InMemoryBookmarkPersistence::remove(const std::string& key) {
    std::lock_guard guard(lock);
    // Erasing an absent key does nothing.
    storage.erase(key);
}

std::vector<std::string> InMemoryBookmarkPersistence::storedKeys() {
    std::lock_guard guard(lock);
    std::vector<std::string> keys;
    keys.reserve(storage.size());
    for (const auto& entry : storage) keys.push_back(entry.first);
    return keys;
}

UserDefaultsBookmarkPersistence::UserDefaultsBookmarkPersistence(std::shared_ptr<UserDefaults> defaults,
                                                                 std::string prefix)
    : defaults(std::move(defaults)), prefix(std::move(prefix)) {}

std::optional<std::vector<std::uint8_t>> UserDefaultsBookmarkPersistence::load(const std::string& key) {
    // Prefix "corvane.kit.location." and key "modelDirectory" read the entry
    // "corvane.kit.location.modelDirectory".
    return defaults->data(prefix + key);
}

void UserDefaultsBookmarkPersistence::save(const std::vector<std::uint8_t>& data, const std::string& key) {
    defaults->setData(prefix + key, data);
}

void UserDefaultsBookmarkPersistence::remove(const std::string& key) { defaults->remove(prefix + key); }

}  // namespace corvane
