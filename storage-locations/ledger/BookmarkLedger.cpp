/*
 * Keeps one record per storage key, either in the user defaults or in a map in memory. The
 * defaults version splits each record in two: the encoded text under prefix plus key, and the
 * key's name in one shared index array. record() and remove() change both parts under the lock
 * that copies of the ledger share, while the reading methods take no lock. bookmark() and damage()
 * decode the same bytes, the first hiding a failure and the second returning its text.
 */
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/ledger/LedgerDocument.hpp"

#include <algorithm>
#include <set>

namespace corvane {

// indexKey_ reads the member prefix_, not the moved-from parameter, which works because prefix_ is
// declared before it. "corvane.kit.ledger." gives the index "corvane.kit.ledger.__keys".
UserDefaultsBookmarkLedger::UserDefaultsBookmarkLedger(std::shared_ptr<UserDefaults> defaults, std::string prefix)
    : box(std::make_shared<DefaultsBox>()), prefix_(std::move(prefix)), indexKey_(prefix_ + "__keys") {
    box->defaults = std::move(defaults);
}

std::vector<std::string> UserDefaultsBookmarkLedger::storedIndex() const {
    return box->defaults->stringArray(indexKey_).value_or(std::vector<std::string>{});
}

void UserDefaultsBookmarkLedger::record(const StorageBookmark& bookmark) {
    std::string text;
    try {
        // Encoded before the lock is taken and before anything is written, so a failure leaves an
        // earlier record and the index as they were.
        text = storageBookmarkText(bookmark);
    } catch (const std::exception&) {
        return;  // nothing that cannot be encoded is written
    }
    const std::lock_guard guard(box->indexLock);
    box->defaults->setData(prefix_ + bookmark.key.rawValue, ledgerData(text));
    // The set drops duplicates and sorts: recording "b" into an index of "c", "a", "b" stores "a",
    // "b", "c".
    std::set<std::string> keys;
    for (auto& key : storedIndex()) keys.insert(std::move(key));
    keys.insert(bookmark.key.rawValue);
    box->defaults->setStringArray(indexKey_, std::vector<std::string>(keys.begin(), keys.end()));
}

std::optional<StorageBookmark> UserDefaultsBookmarkLedger::bookmark(const StorageKey& key) const {
    const auto data = box->defaults->data(prefix_ + key.rawValue);
    if (!data) return std::nullopt;
    try {
        return StorageBookmark::decode(ledgerDocument(*data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> UserDefaultsBookmarkLedger::damage(const StorageKey& key) const {
    // Asks for the untyped value, so that a missing record can be told from one of the wrong type.
    const auto stored = box->defaults->value(prefix_ + key.rawValue);
    if (!stored) return std::nullopt;
    const auto* data = std::get_if<DefaultsData>(&*stored);
    if (!data) return "the stored record is not data";
    try {
        // Decoded for its exception alone; the record itself is dropped.
        StorageBookmark::decode(ledgerDocument(*data));
        return std::nullopt;
    } catch (const std::exception& error) {
        return error.what();
    }
}

std::vector<StorageKey> UserDefaultsBookmarkLedger::allKeys() const {
    std::vector<StorageKey> keys;
    for (auto& raw : storedIndex()) keys.push_back(StorageKey{std::move(raw)});
    return keys;
}

void UserDefaultsBookmarkLedger::remove(const StorageKey& key) {
    const std::lock_guard guard(box->indexLock);
    box->defaults->remove(prefix_ + key.rawValue);
    std::set<std::string> keys;
    for (auto& listed : storedIndex())
        if (listed != key.rawValue) keys.insert(std::move(listed));
    box->defaults->setStringArray(indexKey_, std::vector<std::string>(keys.begin(), keys.end()));
}

void InMemoryBookmarkLedger::record(const StorageBookmark& bookmark) {
    const std::lock_guard guard(lock);
    storage.insert_or_assign(bookmark.key, bookmark);
}

std::optional<StorageBookmark> InMemoryBookmarkLedger::bookmark(const StorageKey& key) const {
    const std::lock_guard guard(lock);
    const auto found = storage.find(key);
    if (found == storage.end()) return std::nullopt;
    return found->second;
}

std::vector<StorageKey> InMemoryBookmarkLedger::allKeys() const {
    const std::lock_guard guard(lock);
    std::vector<StorageKey> keys;
    keys.reserve(storage.size());
    // The map iterates in key order, which gives the ascending order the interface promises.
    for (const auto& entry : storage) keys.push_back(entry.first);
    return keys;
}

void InMemoryBookmarkLedger::remove(const StorageKey& key) {
    const std::lock_guard guard(lock);
    storage.erase(key);
}

}  // namespace corvane
