/*
 * Stores host copies of rows in a map guarded by one mutex, so record and rows may be called from
 * different threads.
 */
#include "deepseek-v4/operators/DeepSeekV4RoundingCapture.hpp"

#include "deepseek-arithmetic/OperatorSupport.hpp"

namespace corvane {

void DeepSeekV4RoundingCapture::record(Site site, const tensor::array& rows,
                                       const std::vector<std::int64_t>& positions) {
    const std::vector<float> values = deepseekV4::hostFloats(rows);
    // Rows are split evenly by position: 12 values for 3 positions give width 4. No positions
    // means width 0, avoiding a division by zero.
    const std::size_t width = positions.empty() ? 0 : values.size() / positions.size();
    const std::lock_guard guard(lock_);
    auto& siteRows = rows_[site];
    for (std::size_t i = 0; i < positions.size(); ++i)
        siteRows[positions[i]] = std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(i * width),
                                                    values.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
}

std::map<std::int64_t, std::vector<float>> DeepSeekV4RoundingCapture::rows(Site site) const {
    const std::lock_guard guard(lock_);
    const auto found = rows_.find(site);
    // Returns a copy, which later records cannot change.
    return found == rows_.end() ? std::map<std::int64_t, std::vector<float>>{} : found->second;
}

}  // namespace corvane
