// Primes by trial division, offsets as running sums and the SplitMix64 multipliers.
#include "qwen4/ngram/Qwen4NGramGeometry.hpp"

#include <limits>
#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

// Derives the hash geometry by integer arithmetic alone, so equal arguments give equal geometries.
// The heads take consecutive primes from the base upwards, and a table index first skips the
// primes that lower tables of the same settings use. A running sum of those primes gives each head
// its first row, and the total is padded to a multiple of the divisor. The multipliers come from a
// separate seeded sequence and do not depend on the primes.
Qwen4Error ngramError(std::string message) { return Qwen4Error(Qwen4Error::NGram{std::move(message)}); }

bool isPrime(std::uint64_t candidate) {
    if (candidate < 2) return false;
    if (candidate % 2 == 0) return candidate == 2;
    // The same as divisor * divisor <= candidate, but without a square that could wrap near 2^64.
    for (std::uint64_t divisor = 3; divisor <= candidate / divisor; divisor += 2) {
        if (candidate % divisor == 0) return false;
    }
    return true;
}

// Returns `from` itself when it is prime, so callers pass prime + 1 to move on.
std::uint64_t nextPrime(std::uint64_t from) {
    std::uint64_t candidate = from;
    while (!isPrime(candidate)) {
        if (candidate == std::numeric_limits<std::uint64_t>::max()) throw ngramError("n-gram primes leave 64 bits");
        ++candidate;
    }
    return candidate;
}

// Only the mixing half of SplitMix64; the caller advances the state.
std::uint64_t splitMix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

}  // namespace

Qwen4NGramGeometry Qwen4NGramGeometry::make(const Qwen4Config& config, std::int64_t tableIndex) {
    return make(config.vocabularySize, config.ngramSize, config.headsPerNGram, config.ngramVocabularySizeBase,
                config.ngramVocabularyDivisor, config.ngramSeed, config.eosTokenID, tableIndex);
}

Qwen4NGramGeometry Qwen4NGramGeometry::make(std::int64_t vocabularySize, std::int64_t ngramSize,
                                            std::int64_t headsPerNGram, std::int64_t vocabularySizeBase,
                                            std::int64_t vocabularyDivisor, std::int64_t seed, std::int64_t eosTokenID,
                                            std::int64_t tableIndex) {
    if (vocabularySize < 1 || ngramSize < 2 || headsPerNGram < 1 || vocabularySizeBase < 2 || vocabularyDivisor < 1 ||
        tableIndex < 0) {
        throw ngramError("an n-gram geometry needs positive sizes and n >= 2");
    }
    if (eosTokenID < 0 || eosTokenID >= vocabularySize) {
        throw ngramError("EOS " + std::to_string(eosTokenID) + " is outside the vocabulary of " +
                         std::to_string(vocabularySize));
    }
    const auto headCount = checkedMultiply<std::int64_t>(headsPerNGram, ngramSize - 1);
    const auto skipped = headCount ? checkedMultiply<std::int64_t>(tableIndex, *headCount) : std::nullopt;
    if (!headCount || !skipped) throw ngramError("n-gram head counts leave 64 bits");

    Qwen4NGramGeometry geometry;
    geometry.vocabularySize = vocabularySize;
    geometry.ngramSize = ngramSize;
    geometry.headsPerNGram = headsPerNGram;
    geometry.eosTokenID = eosTokenID;

    std::uint64_t prime = nextPrime(static_cast<std::uint64_t>(vocabularySizeBase));
    // With base 10 and four heads, table 0 takes 11, 13, 17 and 19; table 1 makes four steps from
    // 11 and starts at 23.
    for (std::int64_t i = 0; i < *skipped; ++i) prime = nextPrime(prime + 1);
    std::uint64_t total = 0;
    for (std::int64_t k = 0; k < *headCount; ++k) {
        // The first head uses the prime already found above.
        if (k > 0) prime = nextPrime(prime + 1);
        geometry.headVocabularySizes.push_back(prime);
        geometry.headOffsets.push_back(total);
        const auto sum = checkedAdd(total, prime);
        if (!sum) throw ngramError("n-gram head sizes leave 64 bits");
        total = *sum;
    }
    geometry.rows = total;
    const auto divisor = static_cast<std::uint64_t>(vocabularyDivisor);
    // Rounds up by testing the remainder, since total + divisor - 1 could wrap: 60 rows with
    // divisor 64 give 64 * (0 + 1) = 64.
    const auto padded = checkedMultiply(divisor, total / divisor + (total % divisor != 0 ? 1 : 0));
    if (!padded) throw ngramError("n-gram padded rows leave 64 bits");
    geometry.paddedRows = *padded;

    constexpr std::uint64_t int64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto vocabulary = static_cast<std::uint64_t>(vocabularySize);
    // A multiplier is at most 2 * modulus - 1, which keeps its product with any token id below the
    // vocabulary size within int64. For a vocabulary above half of int64's maximum the halved
    // quotient would be 0 and z % modulus would divide by zero, so 1 is used and every multiplier
    // becomes 1.
    const std::uint64_t modulus = vocabulary <= (int64Max >> 1) ? (int64Max / vocabulary) >> 1 : 1;
    // Unsigned arithmetic wraps, so a negative seed is accepted too.
    std::uint64_t state =
        static_cast<std::uint64_t>(seed) + 10007ull * static_cast<std::uint64_t>(tableIndex) + 0x3C6EF372FE94F82Aull;
    for (std::int64_t i = 0; i < ngramSize; ++i) {
        const std::uint64_t z = splitMix(state);
        geometry.multipliers.push_back(static_cast<std::int64_t>(2 * (z % modulus) + 1));
        // Advanced after use: the first multiplier comes from the starting state itself.
        state += 0x9E3779B97F4A7C15ull;
    }
    return geometry;
}

}  // namespace corvane
