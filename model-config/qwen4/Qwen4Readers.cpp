// The value readers of the Qwen4 configuration over the untyped JSON tree.
#include <cmath>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

namespace {

// A parent that is not an object gives the same answer as a missing key, so the require readers
// refuse it with their own message instead of a JSON library exception. A key holding null is
// still found; present() is what filters null out. The pointer leads into the caller's tree and is
// good only while that tree lives unchanged.
const nlohmann::json* findReaders(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// Path and key are joined with nothing between them, so a nonempty path must already end in its
// dot: "a." and "b" give "a.b is missing or not an integer". The kind carries its own article.
[[noreturn]] void refuseReaders(const std::string& path, std::string_view key, const char* kind) {
    throw Qwen4Error::configuration(path + std::string(key) + " is missing or not " + kind);
}

// Absent or null: none.
const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// One bad element refuses the whole list, and the message names the key rather than the position.
// An empty list gives an empty vector.
std::vector<std::int64_t> integersOf(const nlohmann::json& list, const std::string& path, std::string_view key) {
    std::vector<std::int64_t> out;
    for (const nlohmann::json& element : list) {
        const auto value = Qwen4Config::integerValue(element);
        if (!value) refuseReaders(path, key, "a list of integers");
        out.push_back(*value);
    }
    return out;
}

}  // namespace

// Accepts a number by value, not by spelling: 32, 32.0 and 3.2e1 all give 32, while 32.5 gives
// none. The limit of 9e15 on either side lies below 2^53 (about 9.007e15), so an accepted double
// stands for exactly one integer.
std::optional<std::int64_t> Qwen4Config::integerValue(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;  // booleans are not numbers here
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // values, and a huge one read as int64 would wrap to a negative number.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u < 9'000'000'000'000'000ull ? std::optional(static_cast<std::int64_t>(u)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        return i > -9'000'000'000'000'000ll && i < 9'000'000'000'000'000ll ? std::optional(i) : std::nullopt;
    }
    const double d = value.get<double>();
    // These tests come before the cast because converting a NaN, an infinity or an out-of-range
    // double to an integer is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// The returned path ends in a dot, so it can be passed straight to the next reader for a nested
// key. The first half of the pair is a reference into the argument, which must outlive it.
std::pair<const nlohmann::json&, std::string> Qwen4Config::requireObject(const nlohmann::json& object,
                                                                         const std::string& path,
                                                                         std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    if (!value || !value->is_object()) refuseReaders(path, key, "an object");
    return {*value, path + std::string(key) + "."};
}

std::string Qwen4Config::requireString(const nlohmann::json& object, const std::string& path, std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    if (!value || !value->is_string()) refuseReaders(path, key, "a string");
    return value->get<std::string>();
}

std::vector<std::string> Qwen4Config::requireStringList(const nlohmann::json& object, const std::string& path,
                                                        std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    if (!value || !value->is_array()) refuseReaders(path, key, "a list of strings");
    std::vector<std::string> out;
    for (const nlohmann::json& element : *value) {
        if (!element.is_string()) refuseReaders(path, key, "a list of strings");
        out.push_back(element.get<std::string>());
    }
    return out;
}

bool Qwen4Config::requireBool(const nlohmann::json& object, const std::string& path, std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    if (!value || !value->is_boolean()) refuseReaders(path, key, "a boolean");
    return value->get<bool>();
}

// Integers are accepted too and converted, so 3 reads as 3.0.
double Qwen4Config::requireNumber(const nlohmann::json& object, const std::string& path, std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    if (!value || !value->is_number()) refuseReaders(path, key, "a number");
    return value->get<double>();
}

std::int64_t Qwen4Config::requireInteger(const nlohmann::json& object, const std::string& path, std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    // Missing, null and fractional values all become none here and share one refusal.
    const auto integer = value ? integerValue(*value) : std::nullopt;
    if (!integer) refuseReaders(path, key, "an integer");
    return *integer;
}

std::vector<std::int64_t> Qwen4Config::requireIntegerList(const nlohmann::json& object, const std::string& path,
                                                          std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    if (!value || !value->is_array()) refuseReaders(path, key, "a list of integers");
    return integersOf(*value, path, key);
}

// Normalizes two spellings to one: 5 gives {5} and [5, 6] gives {5, 6}. An empty list stays empty,
// so callers cannot count on a first element.
std::vector<std::int64_t> Qwen4Config::requireIntegerOrList(const nlohmann::json& object, const std::string& path,
                                                            std::string_view key) {
    const nlohmann::json* value = findReaders(object, key);
    if (value && value->is_array()) return integersOf(*value, path, key);
    return {requireInteger(object, path, key)};
}

std::int64_t Qwen4Config::requirePositiveInteger(const nlohmann::json& object, const std::string& path,
                                                 std::string_view key) {
    // The type is settled first, so zero and negatives get a message that shows the value.
    const std::int64_t value = requireInteger(object, path, key);
    if (value < 1) {
        throw Qwen4Error::configuration(path + std::string(key) + " must be positive, got " + std::to_string(value));
    }
    return value;
}

std::optional<std::string> Qwen4Config::optionalString(const nlohmann::json& object, const std::string& path,
                                                       std::string_view key) {
    // Only absence or null yields none; a present value of the wrong type is still refused by the
    // require reader.
    if (!present(object, key)) return std::nullopt;
    return requireString(object, path, key);
}

std::optional<bool> Qwen4Config::optionalBool(const nlohmann::json& object, const std::string& path,
                                              std::string_view key) {
    if (!present(object, key)) return std::nullopt;
    return requireBool(object, path, key);
}

std::optional<std::int64_t> Qwen4Config::optionalInteger(const nlohmann::json& object, const std::string& path,
                                                         std::string_view key) {
    if (!present(object, key)) return std::nullopt;
    return requireInteger(object, path, key);
}

}  // namespace corvane
