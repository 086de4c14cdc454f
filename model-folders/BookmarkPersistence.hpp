// Where bookmark bytes are kept: a key-value store of bytes that cannot fail. The in-memory
// persistence serves tests and refused launches; the user-defaults one serves the app.
#pragma once

#include "platform/defaults/UserDefaults.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class BookmarkPersistence {
public:
    virtual ~BookmarkPersistence() = default;
    virtual std::optional<std::vector<std::uint8_t>> load(const std::string& key) = 0;
    virtual void save(const std::vector<std::uint8_t>& data, const std::string& key) = 0;
    virtual void remove(const std::string& key) = 0;
};

class InMemoryBookmarkPersistence final : public BookmarkPersistence {
public:
    explicit InMemoryBookmarkPersistence(std::map<std::string, std::vector<std::uint8_t>> initial = {});

    std::optional<std::vector<std::uint8_t>> load(const std::string& key) override;
    void save(const std::vector<std::uint8_t>& data, const std::string& key) override;
    void remove(const std::string& key) override;
    // All keys in ascending order.
    std::vector<std::string> storedKeys();

private:
    std::mutex lock;
    std::map<std::string, std::vector<std::uint8_t>> storage;
};

// Bookmark bytes as data values of the user defaults under prefix + key (no separator
// added); a missing entry, or one that is not data, is nothing stored.
class UserDefaultsBookmarkPersistence final : public BookmarkPersistence {
public:
    UserDefaultsBookmarkPersistence(std::shared_ptr<UserDefaults> defaults, std::string prefix);

    std::optional<std::vector<std::uint8_t>> load(const std::string& key) override;
    void save(const std::vector<std::uint8_t>& data, const std::string& key) override;
    void remove(const std::string& key) override;

    // The prefix the application uses: "corvane.kit.location.".
    static constexpr const char* applicationPrefix = "corvane.kit.location.";

private:
    std::shared_ptr<UserDefaults> defaults;
    std::string prefix;
};

}  // namespace corvane
