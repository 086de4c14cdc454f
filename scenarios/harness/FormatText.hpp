// printf-style text for the scenarios' log and result lines, whose formats ("%.3e", "%5.2f")
// are fixed.
#pragma once

#include <string>

namespace corvane {

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvane
