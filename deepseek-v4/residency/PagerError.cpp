/*
 * Puts a fixed prefix before the message in what() and keeps the bare message alongside.
 */
#include "deepseek-v4/residency/PagerError.hpp"

#include <utility>

namespace corvane {

// The base class is initialised first, so the message is read before configuration is moved from.
PagerError::PagerError(Configuration configuration)
    : std::runtime_error("pager configuration rejected: " + configuration.message),
      configuration_(std::move(configuration)) {}

}  // namespace corvane
