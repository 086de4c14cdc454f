#include "storage/sequence_state/SequenceCanonicalJSON.hpp"

namespace corvane {

std::string sequenceCanonicalText(const nlohmann::json& value) {
    try {
        // nlohmann::json keeps object members in a std::map, so keys come out sorted by byte.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        throw SequenceStateError::malformed("configuration", "a text is not valid UTF-8");
    }
}

}  // namespace corvane
