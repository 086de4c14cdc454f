// Where bookmark bytes are kept: a key-value store of bytes that cannot fail. The in-memory
// persistence serves tests and refused launches; the user-defaults one serves the app.
#pragma once

#include <cstdint>
#include <map>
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

}  // namespace corvane
