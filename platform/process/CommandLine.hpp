// The process's own arguments, program first, as the kernel recorded them
// (/proc/self/cmdline), for reports that say how they were produced.
#pragma once

#include <string>
#include <vector>

namespace corvane {

std::vector<std::string> processArguments();

}  // namespace corvane
