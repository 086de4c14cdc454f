// The history records of remembered folders, by key: the seam, an implementation over the user
// defaults (one JSON value per key under a prefix, plus a sorted index of keys) and one in memory
// for launches that must keep nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/UserDefaults.hpp"
#include "storage-locations/ledger/StorageBookmark.hpp"

namespace corvane {

class BookmarkLedger {
public:
    virtual ~BookmarkLedger() = default;
    // Replaces any earlier record of the key; never fails.
    virtual void record(const StorageBookmark& bookmark) = 0;
    virtual std::optional<StorageBookmark> bookmark(const StorageKey& key) const = 0;
    // Ascending by raw value.
    virtual std::vector<StorageKey> allKeys() const = 0;
    virtual void remove(const StorageKey& key) = 0;
};

// Records under prefix + raw value as JSON data values; the index under prefix + "__keys" as a
// sorted string array. Copies share the store and one lock, under which each index
// read-modify-write runs, so concurrent writers through the ledger never lose a key.
class UserDefaultsBookmarkLedger final : public BookmarkLedger {
public:
    static constexpr const char* applicationPrefix = "corvane.kit.ledger.";

    UserDefaultsBookmarkLedger(std::shared_ptr<UserDefaults> defaults, std::string prefix);

    void record(const StorageBookmark& bookmark) override;
    // None when the record is missing or does not decode.
    std::optional<StorageBookmark> bookmark(const StorageKey& key) const override;
    // The stored index as it stands (listed keys whose record is gone stay listed); a missing or
    // mistyped index is empty.
    std::vector<StorageKey> allKeys() const override;
    void remove(const StorageKey& key) override;

    // Why the key's stored record cannot be read, when it is stored but damaged (not data, or
    // data that is not a valid record); none when it reads or is absent.
    std::optional<std::string> damage(const StorageKey& key) const;

    const std::string& prefix() const { return prefix_; }
    const std::string& indexKey() const { return indexKey_; }

private:
    struct DefaultsBox {
        std::shared_ptr<UserDefaults> defaults;
        std::mutex indexLock;
    };
    std::vector<std::string> storedIndex() const;

    std::shared_ptr<DefaultsBox> box;
    std::string prefix_;
    std::string indexKey_;
};

class InMemoryBookmarkLedger final : public BookmarkLedger {
public:
    void record(const StorageBookmark& bookmark) override;
    std::optional<StorageBookmark> bookmark(const StorageKey& key) const override;
    std::vector<StorageKey> allKeys() const override;
    void remove(const StorageKey& key) override;

private:
    mutable std::mutex lock;
    std::map<StorageKey, StorageBookmark> storage;
};

}  // namespace corvane
