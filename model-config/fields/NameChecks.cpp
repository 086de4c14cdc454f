/*
 * Compares configuration names with the one accepted value and returns the refusal text, or
 * nothing on a match; throwing is left to the caller.
 */
#include "model-config/fields/NameChecks.hpp"

#include "model-config/common/ConfigText.hpp"

namespace corvane {

std::string notNamedText(std::string_view key, std::string_view actual, std::string_view shownExpected) {
    return std::string(key) + " '" + std::string(actual) + "' is not " + std::string(shownExpected);
}

std::optional<std::string> modelTypeRefusal(std::string_view key, std::string_view modelType,
                                            std::string_view expected) {
    if (modelType == expected) return std::nullopt;
    return notNamedText(key, modelType, "'" + std::string(expected) + "'");
}

std::optional<std::string> architectureRefusal(const std::vector<std::string>& architectures,
                                               std::string_view expected) {
    // The size is tested before element 0 is read, so an empty list is refused without an access,
    // as is a list that repeats the expected name.
    if (architectures.size() == 1 && architectures[0] == expected) return std::nullopt;
    return "architectures " + quotedStringListText(architectures) + " do not name " + std::string(expected);
}

}  // namespace corvane
