// User defaults that live only in memory: for tests and for a launch that must not read or
// write the user's defaults. Nothing is ever written anywhere.
#pragma once

#include "platform/defaults/DefaultsTable.hpp"
#include "platform/defaults/UserDefaults.hpp"

namespace corvane {

class InMemoryUserDefaults final : public UserDefaults {
public:
    InMemoryUserDefaults() = default;

    std::optional<DefaultsValue> value(std::string_view key) const override { return table_.value(key); }
    void set(std::string_view key, DefaultsValue value) override { table_.set(key, value); }
    void remove(std::string_view key) override { table_.remove(key); }
    std::vector<std::string> keys() const override { return table_.keys(); }
    bool synchronize() override { return true; }

private:
    DefaultsTable table_;
};

}  // namespace corvane
