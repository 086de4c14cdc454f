/*
 * Each typed getter names a type for the shared template, which fetches the value through the
 * store's virtual lookup and checks which variant alternative it holds.
 */
#include "platform/defaults/UserDefaults.hpp"

namespace corvane {

std::optional<std::string> UserDefaults::string(std::string_view key) const { return typed<std::string>(key); }
std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const { return typed<std::int64_t>(key); }
// Nothing is converted: a value stored as the integer 3 is absent here, while 3.0 is found.
std::optional<double> UserDefaults::doubleValue(std::string_view key) const { return typed<double>(key); }
std::optional<bool> UserDefaults::boolean(std::string_view key) const { return typed<bool>(key); }
std::optional<DefaultsData> UserDefaults::data(std::string_view key) const { return typed<DefaultsData>(key); }
std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
    return typed<std::vector<std::string>>(key);
}
std::optional<JsonText> UserDefaults::jsonText(std::string_view key) const { return typed<JsonText>(key); }

}  // namespace corvane
