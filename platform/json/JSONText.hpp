// Writing JSON values as text: pretty or compact, "/" escaped or not, non-UTF-8 bytes replaced,
// and non-finite numbers refused (JSON has no form for them).
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// A value that JSON cannot represent, named by its JSON pointer.
class JSONEncodingError : public std::runtime_error {
public:
    explicit JSONEncodingError(std::string pointer);
    const std::string& pointer() const noexcept { return pointer_; }

private:
    std::string pointer_;
};

struct JSONTextStyle {
    bool pretty = false;         // two-space indentation, one member per line
    bool escapeSlashes = false;  // write "/" as "\/"
};

// Throws JSONEncodingError when the value holds a NaN or an infinity.
template <typename Json>
std::string jsonText(const Json& value, JSONTextStyle style = {});

// The JSON pointer of the first non-finite number in `value`, or empty text when there is none.
template <typename Json>
std::string firstNonFiniteNumber(const Json& value);

extern template std::string jsonText(const nlohmann::json&, JSONTextStyle);
extern template std::string jsonText(const nlohmann::ordered_json&, JSONTextStyle);
extern template std::string firstNonFiniteNumber(const nlohmann::json&);
extern template std::string firstNonFiniteNumber(const nlohmann::ordered_json&);

}  // namespace corvane
