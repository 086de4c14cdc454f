// Byte-pair merging of one word with a heap of versioned candidates: the lowest-ranked pair of
// neighbouring parts merges first, the leftmost among equal ranks, which is exactly what rescanning
// every pair after every merge would choose, at about n log n heap operations instead of n².
// Stale candidates are skipped by the versions of their two parts. Short words (most pieces of
// text) skip the heap: a scan of each neighbouring pair's merge, kept in a small array, finds the
// same lowest-ranked leftmost pair with less work. The vocabulary supplies the
// pair lookup, so rank-file vocabularies (ranks of byte strings) and merge-list vocabularies
// (ranks of token pairs) share this one unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace corvane::bpe {

inline constexpr std::size_t noPart = static_cast<std::size_t>(-1);

// One part of the word: the bytes begin ..< end of the word and the vocabulary's token for them
// (any value the lookup understands; merged parts take the token of their merge).
struct Part {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::int64_t token = 0;
    std::size_t previous = noPart;
    std::size_t next = noPart;
    bool active = true;
    std::uint32_t version = 0;
};

// What a neighbouring pair merges into, when the vocabulary ranks it.
struct Merge {
    std::int64_t rank = 0;
    std::int64_t token = 0;
};

struct Candidate {
    std::int64_t rank = 0;
    std::size_t left = 0;
    std::size_t right = 0;
    std::uint32_t leftVersion = 0;
    std::uint32_t rightVersion = 0;
    std::int64_t token = 0;
};

// Holds the parts and the heap between words, so a long text reuses one allocation.
class Merger {
public:
    // Starts a word of `count` one-byte parts; `tokenOfByte(i)` gives part i's token.
    template <typename TokenOfByte>
    void start(std::size_t count, TokenOfByte&& tokenOfByte) {
        parts_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            parts_[i] =
                Part{i, i + 1, tokenOfByte(i), i == 0 ? noPart : i - 1, i + 1 < count ? i + 1 : noPart, true, 0};
        }
    }

    // Merges until no ranked pair is left. `lookup(left, right)` returns the Merge of two
    // neighbouring parts or nothing.
    // Words up to this many bytes merge by scanning instead of through the heap.
    static constexpr std::size_t longestScannedWord = 32;

    template <typename Lookup>
    void run(Lookup&& lookup) {
        if (parts_.size() <= longestScannedWord) {
            runScanning(lookup);
            return;
        }
        heap_.clear();
        for (std::size_t i = 0; i + 1 < parts_.size(); ++i) offer(i, i + 1, lookup);
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            const Candidate candidate = heap_.back();
            heap_.pop_back();
            Part& left = parts_[candidate.left];
            Part& right = parts_[candidate.right];
            if (!left.active || !right.active || left.version != candidate.leftVersion ||
                right.version != candidate.rightVersion || left.next != candidate.right) {
                continue;
            }
            left.end = right.end;
            left.token = candidate.token;
            left.next = right.next;
            left.version += 1;
            right.active = false;
            right.version += 1;
            if (right.next != noPart) parts_[right.next].previous = candidate.left;
            if (left.previous != noPart) offer(left.previous, candidate.left, lookup);
            if (left.next != noPart) offer(candidate.left, left.next, lookup);
        }
    }

    // The surviving parts, in word order: walk from part 0 along `next`.
    const std::vector<Part>& parts() const noexcept { return parts_; }

private:
    static constexpr std::int64_t unranked = std::numeric_limits<std::int64_t>::max();

    // The merge of part i with its next part, or an unranked one.
    template <typename Lookup>
    Merge pairAt(std::size_t i, Lookup& lookup) {
        const Part& left = parts_[i];
        if (left.next == noPart) return Merge{unranked, 0};
        const std::optional<Merge> merge = lookup(left, parts_[left.next]);
        return merge ? *merge : Merge{unranked, 0};
    }

    // The same merges as the heap, for short words: each round scans the surviving parts in word
    // order for the lowest rank, so the first one found is the leftmost among equal ranks.
    template <typename Lookup>
    void runScanning(Lookup& lookup) {
        pairs_.resize(parts_.size());
        for (std::size_t i = 0; i < parts_.size(); ++i) pairs_[i] = pairAt(i, lookup);
        for (;;) {
            std::size_t best = noPart;
            std::int64_t bestRank = unranked;
            for (std::size_t i = 0; i != noPart; i = parts_[i].next) {
                if (pairs_[i].rank < bestRank) {
                    bestRank = pairs_[i].rank;
                    best = i;
                }
            }
            if (best == noPart) return;
            Part& left = parts_[best];
            Part& right = parts_[left.next];
            left.end = right.end;
            left.token = pairs_[best].token;
            left.next = right.next;
            left.version += 1;
            right.active = false;
            right.version += 1;
            if (right.next != noPart) parts_[right.next].previous = best;
            pairs_[best] = pairAt(best, lookup);
            if (left.previous != noPart) pairs_[left.previous] = pairAt(left.previous, lookup);
        }
    }

    // Heap order: a candidate that merges later sits lower (min-heap on (rank, left)).
    static bool later(const Candidate& a, const Candidate& b) noexcept {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }

    template <typename Lookup>
    void offer(std::size_t leftIndex, std::size_t rightIndex, Lookup& lookup) {
        const Part& left = parts_[leftIndex];
        const Part& right = parts_[rightIndex];
        if (!left.active || !right.active || left.next != rightIndex) return;
        const std::optional<Merge> merge = lookup(left, right);
        if (!merge) return;
        heap_.push_back(Candidate{merge->rank, leftIndex, rightIndex, left.version, right.version, merge->token});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }

    std::vector<Part> parts_;
    std::vector<Candidate> heap_;
    std::vector<Merge> pairs_;
};

}  // namespace corvane::bpe
