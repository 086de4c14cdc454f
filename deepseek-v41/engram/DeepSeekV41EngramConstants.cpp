// The released Engram geometry and the derivation of small ones.
#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "storage/content/DeterministicContent.hpp"

namespace corvane {

namespace {

// Consecutive primes above `floor`, `count` of them.
std::vector<std::int64_t> primesAbove(std::int64_t floor, std::int64_t count) {
    std::vector<std::int64_t> primes;
    // The search starts past the floor, so a prime floor is itself left out: floor 11 with count 3
    // gives 13, 17 and 19.
    for (std::int64_t n = floor + 1; static_cast<std::int64_t>(primes.size()) < count; ++n) {
        if (isEngramPrime(n)) primes.push_back(n);
    }
    return primes;
}

// Splits each layer's flat primes into orders and heads and fills offsets and row counts.
void layOutColumns(DeepSeekV41EngramConstants& c, const std::vector<std::int64_t>& primes) {
    const auto layers = static_cast<std::int64_t>(c.layerIDs.size());
    const std::int64_t orders = c.maxNgramSize - 1;
    c.columnPrimes.assign(static_cast<std::size_t>(layers), {});
    c.columnOffsets.assign(static_cast<std::size_t>(layers), {});
    c.rowCounts.assign(static_cast<std::size_t>(layers), 0);
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const auto l = static_cast<std::size_t>(layer);
        // Offsets restart at 0 for each layer. With primes 11, 13 and 17 the columns start at rows
        // 0, 11 and 24, and the layer's row count is 41.
        std::int64_t offset = 0;
        for (std::int64_t order = 0; order < orders; ++order) {
            std::vector<std::int64_t> heads;
            for (std::int64_t head = 0; head < c.headsPerNgram; ++head) {
                // The flat list runs by layer, then order, then head, and is read without a bounds
                // check, so it must hold layers x columnCount primes. With 24 columns and 8 heads,
                // layer 1, order 2, head 3 reads entry 24 + 16 + 3 = 43.
                const std::int64_t prime =
                    primes[static_cast<std::size_t>(layer * c.columnCount + order * c.headsPerNgram + head)];
                heads.push_back(prime);
                c.columnOffsets[l].push_back(offset);
                offset += prime;
            }
            c.columnPrimes[l].push_back(std::move(heads));
        }
        c.rowCounts[l] = offset;
    }
}

}  // namespace

bool isEngramPrime(std::int64_t n) {
    if (n < 2) return false;
    if (n % 2 == 0) return n == 2;
    // Even numbers are settled above, so odd divisors suffice. Comparing d with n / d stops at the
    // square root without forming d * d, which could overflow. For 25 the loop tries 3, then 5,
    // which divides it.
    for (std::int64_t d = 3; d <= n / d; d += 2) {
        if (n % d == 0) return false;
    }
    return true;
}

const DeepSeekV41EngramConstants& DeepSeekV41EngramConstants::published() {
    static const DeepSeekV41EngramConstants constants = [] {
        DeepSeekV41EngramConstants c;
        c.layerIDs = {1, 14};
        c.maxNgramSize = 4;
        c.headsPerNgram = 8;
        c.columnCount = 24;
        c.primeFloor = 16'000'000;
        c.compressedClassCount = 99'092;
        c.padTokenID = 2;
        c.rowWidth = 256;
        c.scaleGroup = 32;
        c.multipliers = {{76632096046245, 4839876093313, 35959672319349, 73987337458391},
                         {67716810739261, 51510806800915, 30921347202721, 82619226485591}};
        // 48 is 2 layers x 24 columns. One consecutive run covers both layers, so no two columns
        // share a prime.
        layOutColumns(c, primesAbove(c.primeFloor, 48));
        return c;
    }();
    return constants;
}

DeepSeekV41EngramConstants DeepSeekV41EngramConstants::small(std::vector<std::int64_t> layerIDs,
                                                             std::int64_t maxNgramSize, std::int64_t headsPerNgram,
                                                             std::int64_t primeFloor, std::int64_t classCount,
                                                             std::int64_t padTokenID, std::uint64_t seed) {
    // The pad id has only its lower limit checked here; the hasher's constructor holds it against
    // the token map's length. The upper caps keep the search to at most 64 x 15 x 64 = 61,440
    // primes.
    if (layerIDs.empty() || maxNgramSize < 2 || headsPerNgram < 1 || primeFloor < 2 || classCount < 1 ||
        classCount > std::numeric_limits<std::int32_t>::max() || padTokenID < 0 || maxNgramSize > 16 ||
        headsPerNgram > 64 || layerIDs.size() > 64) {
        throw std::invalid_argument(
            "a small Engram geometry needs layers, n-grams of 2 or more, heads, a prime "
            "floor above 1 and classes");
    }
    DeepSeekV41EngramConstants c;
    c.layerIDs = std::move(layerIDs);
    c.maxNgramSize = maxNgramSize;
    c.headsPerNgram = headsPerNgram;
    c.columnCount = (maxNgramSize - 1) * headsPerNgram;
    c.primeFloor = primeFloor;
    c.compressedClassCount = classCount;
    c.padTokenID = padTokenID;
    c.rowWidth = 256;
    c.scaleGroup = 32;
    // Multipliers below this bound keep every class times multiplier inside Int64.
    const std::int64_t largest = std::max<std::int64_t>(classCount - 1, 1);
    const std::uint64_t bound = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / largest);
    SplitMix64 draws(seed);
    for (std::size_t layer = 0; layer < c.layerIDs.size(); ++layer) {
        std::vector<std::int64_t> row;
        for (std::int64_t i = 0; i < maxNgramSize; ++i) {
            // Setting the low bit makes the draw odd but can lift it to the bound itself; taking 2
            // away brings it back under and keeps it odd. With bound 7, a draw of 6 becomes 7,
            // then 5.
            std::uint64_t m = (draws.next() % bound) | 1u;
            if (m >= bound) m -= 2;
            row.push_back(static_cast<std::int64_t>(m));
        }
        c.multipliers.push_back(std::move(row));
    }
    layOutColumns(c, primesAbove(primeFloor, static_cast<std::int64_t>(c.layerIDs.size()) * c.columnCount));
    return c;
}

}  // namespace corvane
