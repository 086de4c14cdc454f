// The pair table of a rank-file vocabulary: for every ranked byte string, each way of cutting it
// into two ranked byte strings, keyed by those two ranks, merges into the whole string's rank. A
// merge then looks up two neighbouring parts by their ranks instead of hashing their bytes.
#pragma once

#include "tokenizers/bpe/ByteStringMap.hpp"
#include "tokenizers/bpe/ByteStringTable.hpp"
#include "tokenizers/bpe/PairTable.hpp"

#include <cstdint>

namespace corvane::bpe {

// Every rank must lie in 0 ..< PairTable::idLimit.
PairTable rankedPairs(const ByteStringMap<std::int64_t>& ranks);
PairTable rankedPairs(const ByteStringTable& ranks);

}  // namespace corvane::bpe
