// The hash geometry of the Engram blocks: which blocks carry an Engram, the multipliers of the
// classes in a token's window, each column's prime modulus and first row, and each table's rows.
// `published()` is the released checkpoint's geometry; `small()` derives the same kind of geometry
// for a small test model (primes just above a floor, odd multipliers drawn from a seed). The hasher,
// the index source and its configuration check take the constants they check, so tests can run
// the whole path over a tiny model.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct DeepSeekV41EngramConstants {
    std::vector<std::int64_t> layerIDs;  // blocks carrying an Engram, in Engram-layer order
    std::int64_t maxNgramSize = 0;       // longest n-gram hashed; the history holds this many classes
    std::int64_t headsPerNgram = 0;      // hash heads (columns) per n-gram order
    std::int64_t columnCount = 0;        // (maxNgramSize - 1) x headsPerNgram
    std::int64_t primeFloor = 0;         // every column prime lies above this number
    std::int64_t compressedClassCount = 0;
    std::int64_t padTokenID = 0;
    // Two widths the table carries beside the hash geometry (released: 256 and 32, 256 = 8 x 32);
    // the hashing reads neither.
    std::int64_t rowWidth = 0;
    std::int64_t scaleGroup = 0;
    std::vector<std::int64_t> rowCounts;                               // per layer: sum of its primes
    std::vector<std::vector<std::int64_t>> multipliers;                // per layer, per class back
    std::vector<std::vector<std::vector<std::int64_t>>> columnPrimes;  // per layer, per order, per head
    std::vector<std::vector<std::int64_t>> columnOffsets;              // per layer, per column

    // The released checkpoint's geometry, built once on first use.
    static const DeepSeekV41EngramConstants& published();

    // A small geometry for `layerIDs`: primes are the consecutive primes above `primeFloor`,
    // multipliers odd, drawn from `seed`, and below 2^63 / (classCount - 1) so every product of a
    // class and a multiplier fits in a signed 64-bit integer.
    static DeepSeekV41EngramConstants small(std::vector<std::int64_t> layerIDs, std::int64_t maxNgramSize,
                                            std::int64_t headsPerNgram, std::int64_t primeFloor,
                                            std::int64_t classCount, std::int64_t padTokenID, std::uint64_t seed);

    friend bool operator==(const DeepSeekV41EngramConstants&, const DeepSeekV41EngramConstants&) = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41EngramConstants, layerIDs, maxNgramSize, headsPerNgram, columnCount,
                                   primeFloor, compressedClassCount, padTokenID, rowWidth, scaleGroup, rowCounts,
                                   multipliers, columnPrimes, columnOffsets)

// Whether n is prime (trial division; n is at most a few tens of millions here).
bool isEngramPrime(std::int64_t n);

}  // namespace corvane
