// The median of a benchmark's runs: the middle value, or the mean of the two middle values of an
// even count; zero when there are no runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::tools {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace corvane::tools
