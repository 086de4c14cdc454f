// Test support: whether the program runs under a sanitizer that maps shadow memory for every page
// it touches, so that a touched page costs more than its own size in the footprint and the
// resident set.
#pragma once

#include "platform/testing/ResidentMark.hpp"

namespace corvane::v41runnertest {

inline constexpr bool sanitized = testing_support::sanitizedBuild;

}  // namespace corvane::v41runnertest
