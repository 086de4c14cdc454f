// A seam through which the compressed attentions hand out the values they are about to round to
// FP8 or FP4, keyed by position, so that a reference can round exactly the same values and no
// value near a code boundary flips between the two. Only tests attach one; it evaluates what it
// records.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV4RoundingCapture {
public:
    enum class Site {
        windowKeyValues,      // the first D − R features of each window row before the FP8 round trip
        compressedKeyValues,  // the same of each compressed row, keyed by its block's first position
        indexQueries,         // each position's IH·ID Hadamard-transformed index query before FP4
        indexKeys,            // each compressed index key after its Hadamard transform, before FP4
    };

    // rows [n, ...] with one position per first-axis row; each row's values in row-major order.
    void record(Site site, const tensor::array& rows, const std::vector<std::int64_t>& positions);
    // Position → values of one site (a later record of a position replaces the earlier one).
    std::map<std::int64_t, std::vector<float>> rows(Site site) const;

private:
    mutable std::mutex lock_;
    std::map<Site, std::map<std::int64_t, std::vector<float>>> rows_;
};

}  // namespace corvane
