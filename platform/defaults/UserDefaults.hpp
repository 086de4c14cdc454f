// The user-defaults seam: typed values under text keys. A typed read answers absent when
// the key is missing or holds another type. Implementations: FileUserDefaults (one JSON
// file, written in the background) and InMemoryUserDefaults (tests, refused launches;
// never touches the disk).
#pragma once

#include "platform/defaults/DefaultsValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, DefaultsValue value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Every key, in text order (including keys whose stored form no type reads).
    virtual std::vector<std::string> keys() const = 0;
    // Writes pending changes now; false when they could not be written.
    virtual bool synchronize() = 0;

    // What the user must be told about the store's file, in a sentence naming it. loadNotice: the
    // file could not be read at load and was set aside (saying where it went) or could not even be
    // set aside. writeFailureNotice: the last write failed, absent again after one succeeds. An
    // in-memory store has neither.
    virtual std::optional<std::string> loadNotice() const { return std::nullopt; }
    virtual std::optional<std::string> writeFailureNotice() const { return std::nullopt; }

    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<DefaultsData> data(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    std::optional<JsonText> jsonText(std::string_view key) const;

    void setString(std::string_view key, std::string value) { set(key, std::move(value)); }
    void setInteger(std::string_view key, std::int64_t value) { set(key, value); }
    void setDouble(std::string_view key, double value) { set(key, value); }
    void setBool(std::string_view key, bool value) { set(key, value); }
    void setData(std::string_view key, DefaultsData value) { set(key, std::move(value)); }
    void setStringArray(std::string_view key, std::vector<std::string> value) { set(key, std::move(value)); }
    void setJsonText(std::string_view key, std::string text) { set(key, JsonText{std::move(text)}); }

private:
    template <class T>
    std::optional<T> typed(std::string_view key) const {
        auto stored = value(key);
        if (!stored) return std::nullopt;
        if (T* held = std::get_if<T>(&*stored)) return std::move(*held);
        return std::nullopt;
    }
};

}  // namespace corvane
