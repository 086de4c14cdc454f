// Engram row hashing over signed 64-bit integers.
#include "deepseek-v41/engram/DeepSeekV41EngramHasher.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuse(std::string message) { throw DeepSeekV4Error::configuration(std::move(message)); }

// Checks the lengths of the nested tables so that indices() can subscript them without checks of
// its own. A prime below 1 is turned down too, since the hash is reduced modulo each prime and 0
// would divide by zero.
bool hasShape(const DeepSeekV41EngramConstants& c) {
    const std::size_t layers = c.layerIDs.size();
    if (layers == 0 || c.maxNgramSize < 2 || c.headsPerNgram < 1 ||
        c.columnCount != (c.maxNgramSize - 1) * c.headsPerNgram) {
        return false;
    }
    if (c.multipliers.size() != layers || c.columnPrimes.size() != layers || c.columnOffsets.size() != layers ||
        c.rowCounts.size() != layers) {
        return false;
    }
    for (std::size_t l = 0; l < layers; ++l) {
        if (static_cast<std::int64_t>(c.multipliers[l].size()) != c.maxNgramSize) return false;
        if (static_cast<std::int64_t>(c.columnPrimes[l].size()) != c.maxNgramSize - 1) return false;
        for (const auto& heads : c.columnPrimes[l]) {
            if (static_cast<std::int64_t>(heads.size()) != c.headsPerNgram) return false;
            for (const std::int64_t prime : heads) {
                if (prime < 1) return false;
            }
        }
        if (static_cast<std::int64_t>(c.columnOffsets[l].size()) != c.columnCount) return false;
    }
    return true;
}

}  // namespace

DeepSeekV41EngramHasher::DeepSeekV41EngramHasher(std::shared_ptr<const std::vector<std::int32_t>> classes,
                                                 std::int64_t classCount, const DeepSeekV41EngramConstants& constants)
    : compressed_(std::move(classes)) {
    const std::int64_t expected = constants.compressedClassCount;
    // This has to come first: the size, minimum and maximum taken below need a map that exists and
    // has an entry.
    if (!compressed_ || compressed_->empty()) refuse("the Engram hasher needs a non-empty compressed token map");
    if (classCount != expected) {
        refuse("the compressed token map has " + std::to_string(classCount) +
               " classes; the shipped Engram multipliers are derived from " + std::to_string(expected));
    }
    const auto count = static_cast<std::int64_t>(compressed_->size());
    if (constants.padTokenID < 0 || constants.padTokenID >= count) {
        refuse("the Engram pad token id " + std::to_string(constants.padTokenID) + " is outside the " +
               std::to_string(count) + "-token map");
    }
    const std::int32_t smallest = *std::min_element(compressed_->begin(), compressed_->end());
    largestClass_ = *std::max_element(compressed_->begin(), compressed_->end());
    if (largestClass_ >= expected) {
        refuse("the compressed token map addresses class " + std::to_string(largestClass_) + " but declares " +
               std::to_string(expected));
    }
    if (smallest < 0) {
        refuse("the compressed token map addresses class " + std::to_string(smallest) + " below 0");
    }
    if (!hasShape(constants)) refuse("the shipped Engram constants are not the declared shape");
    for (const auto& layer : constants.multipliers) {
        for (const std::int64_t m : layer) {
            // Every class is known to be at least 0 by now, so bounding the multiplier by the
            // largest class bounds all products. The division tests this without overflowing, and
            // a largest class of 0 skips it because the product is then 0.
            const bool fits = largestClass_ == 0 || m <= std::numeric_limits<std::int64_t>::max() / largestClass_;
            if (m < 1 || m % 2 == 0 || !fits) {
                refuse("Engram multiplier " + std::to_string(m) + " is not an odd Int64 that keeps class " +
                       std::to_string(largestClass_) + " inside Int64");
            }
        }
    }
    padClass_ = (*compressed_)[static_cast<std::size_t>(constants.padTokenID)];
    constants_ = constants;
    // Flattens order and head into one column number, (order x headsPerNgram) + head, the same
    // numbering columnOffsets uses.
    for (const auto& layer : constants.columnPrimes) {
        std::vector<std::int64_t> flat;
        for (const auto& heads : layer) flat.insert(flat.end(), heads.begin(), heads.end());
        columnPrimes_.push_back(std::move(flat));
    }
    recent_.assign(static_cast<std::size_t>(constants.maxNgramSize), 0);
    window_.assign(static_cast<std::size_t>(constants.maxNgramSize), 0);
}

// Returns rows by token, then layer, then column. Position and recent classes carry over between
// calls, so a sequence split over several calls hashes as it would in one. A refusal part way
// discards the result, but the tokens before the refused one stay counted in the state.
DeepSeekV41EngramIndices DeepSeekV41EngramHasher::indices(std::span<const std::int64_t> tokens) {
    DeepSeekV41EngramIndices result;
    result.reserve(tokens.size());
    const auto mapLength = static_cast<std::int64_t>(compressed_->size());
    const std::int64_t n = constants_.maxNgramSize;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const std::int64_t id = tokens[t];
        if (id < 0 || id >= mapLength) {
            refuse("token id " + std::to_string(id) + " is outside the " + std::to_string(mapLength) +
                   "-token Engram compressed map");
        }
        const std::int64_t p = position_;
        if (p == std::numeric_limits<std::int64_t>::max()) {
            refuse("an Engram hasher position cannot pass " + std::to_string(p));
        }
        const std::int64_t klass = (*compressed_)[static_cast<std::size_t>(id)];
        // recent_ is a ring with position p in slot p % n: for n = 4, position 5 overwrites the
        // class of position 1. The old class is kept so a refused row can put it back.
        const std::int64_t previous = recent_[static_cast<std::size_t>(p % n)];
        recent_[static_cast<std::size_t>(p % n)] = klass;
        bool padded = false;
        for (std::int64_t i = 0; i < n; ++i) {
            // Looks back from the current token, newest first. Before the start of the sequence,
            // or at a stored -1, the window turns to padding and stays so for everything older.
            // With n = 4 at position 1, entries 0 and 1 are real classes and entries 2 and 3 are
            // the pad class.
            const std::int64_t entry = p < i ? -1 : recent_[static_cast<std::size_t>((p - i) % n)];
            padded = padded || entry == -1;
            window_[static_cast<std::size_t>(i)] = padded ? padClass_ : entry;
        }
        std::vector<std::vector<std::int64_t>> rows(constants_.layerIDs.size());
        for (std::size_t l = 0; l < rows.size(); ++l) {
            const std::vector<std::int64_t>& m = constants_.multipliers[l];
            std::vector<std::int64_t>& out = rows[l];
            out.resize(static_cast<std::size_t>(constants_.columnCount));
            std::int64_t g = window_[0] * m[0];
            for (std::int64_t j = 1; j < n; ++j) {
                // g accumulates across orders: j = 1 mixes two classes, j = 2 adds a third, and so
                // on. It must not be reset inside this loop. Classes are not negative and the
                // products fit in Int64, so g is not negative and the remainder below is a valid
                // row within the column.
                g ^= window_[static_cast<std::size_t>(j)] * m[static_cast<std::size_t>(j)];
                for (std::int64_t h = 0; h < constants_.headsPerNgram; ++h) {
                    const auto c = static_cast<std::size_t>((j - 1) * constants_.headsPerNgram + h);
                    // The heads of one order share g and differ only in prime and offset. For g =
                    // 40, prime 17 and offset 24, the row is 24 + 40 % 17 = 30.
                    const std::int64_t row = constants_.columnOffsets[l][c] + g % columnPrimes_[l][c];
                    // The constructor checks the shape of the offsets and row counts but not their
                    // values, so each row is held against the table here. The ring slot is
                    // restored before the throw, and position_ has not moved yet, so the refused
                    // token leaves no trace in the saved state.
                    if (row < 0 || row >= constants_.rowCounts[l]) {
                        recent_[static_cast<std::size_t>(p % n)] = previous;
                        refuse("Engram row " + std::to_string(row) + " for token " + std::to_string(t) + ", block " +
                               std::to_string(constants_.layerIDs[l]) + ", column " + std::to_string(c) +
                               " is outside the table's " + std::to_string(constants_.rowCounts[l]) + " rows");
                    }
                    out[c] = row;
                }
            }
        }
        result.push_back(std::move(rows));
        position_ = p + 1;
    }
    return result;
}

// The position comes first, then the ring in slot order, not by age. restore() relies on this
// layout, as the position tells which slot is newest.
std::vector<std::int64_t> DeepSeekV41EngramHasher::restorableState() const {
    std::vector<std::int64_t> words{position_};
    words.insert(words.end(), recent_.begin(), recent_.end());
    return words;
}

// All words are checked before either member is assigned, so a refused state leaves the hasher as
// it was. The length check also guarantees that words[0] exists; with n = 4 a state has 5 words.
void DeepSeekV41EngramHasher::restore(std::span<const std::int64_t> words) {
    if (static_cast<std::int64_t>(words.size()) != constants_.maxNgramSize + 1) {
        refuse("an Engram hasher state has " + std::to_string(constants_.maxNgramSize + 1) + " words; got " +
               std::to_string(words.size()));
    }
    if (words[0] < 0) refuse("an Engram hasher position cannot be " + std::to_string(words[0]));
    for (std::size_t i = 1; i < words.size(); ++i) {
        // -1 is accepted as a mark for an absent class, which indices() turns into padding.
        if (words[i] != -1 && (words[i] < 0 || words[i] > largestClass_)) {
            refuse("an Engram hasher state entry " + std::to_string(words[i]) + " is not a compressed class");
        }
    }
    position_ = words[0];
    recent_.assign(words.begin() + 1, words.end());
}

}  // namespace corvane
