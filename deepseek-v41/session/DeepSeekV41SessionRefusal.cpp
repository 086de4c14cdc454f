// Session refusal text.
#include "deepseek-v41/session/DeepSeekV41SessionRefusal.hpp"

namespace corvane {

// Composes the message in the base class, which is initialised first, before both strings are
// moved into the members.
DeepSeekV41SessionRefusal::DeepSeekV41SessionRefusal(std::string field, std::string detail)
    : std::runtime_error("V4.1 session state refused at " + field + ": " + detail),
      field_(std::move(field)),
      detail_(std::move(detail)) {}

}  // namespace corvane
