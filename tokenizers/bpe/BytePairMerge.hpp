// Byte-pair merging of one word with a heap of versioned candidates: the lowest-ranked pair of
// neighbouring parts merges first, the leftmost among equal ranks, which is exactly what rescanning
// every pair after every merge would choose, at about n log n heap operations instead of n².
// Stale candidates are skipped by the versions of their two parts. The vocabulary supplies the
// pair lookup, so rank-file vocabularies (ranks of byte strings) and merge-list vocabularies
// (ranks of token pairs) share this one unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
    template <typename Lookup>
    void run(Lookup&& lookup) {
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
};

}  // namespace corvane::bpe
