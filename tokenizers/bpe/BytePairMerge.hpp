// Byte-pair merging of one word with a heap of versioned candidates: the lowest-ranked pair of
// neighbouring parts merges first, the leftmost among equal ranks, which is exactly what rescanning
// every pair after every merge would choose, at about n log n heap operations instead of n².
// Stale candidates are skipped by the versions of their two parts. Short words (most pieces of
// text) skip the heap: the rank of each part's merge with its neighbour sits in small flat
// arrays that each round scans for the lowest, leftmost rank; for a few dozen parts that is less
// work than the heap's bookkeeping. The vocabulary supplies the pair lookup, so rank-file
// vocabularies (ranks of byte strings) and merge-list vocabularies (ranks of token pairs) share
// this one unit.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// Processors with SSE4.1 (checked at run time) take the lowest of four keys in one instruction.
#include <smmintrin.h>

#include "storage/hashing/X86Features.hpp"
#define CORVANE_BPE_MERGE_SSE41 1
#endif

namespace corvane::bpe {

inline constexpr std::size_t noPart = static_cast<std::size_t>(-1);

// One part of the word: the bytes begin ..< end of the word and the vocabulary's token for them
// (any value the lookup understands; merged parts take the token of their merge).
struct Part {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::int64_t token = 0;
};

// What a neighbouring pair merges into, when the vocabulary ranks it.
struct Merge {
    std::int64_t rank = 0;
    std::int64_t token = 0;
};

// The rank a lookup that returns a plain Merge gives a pair that does not merge; such a lookup
// lets the merge choose between ranks without a branch.
inline constexpr std::int64_t noMergeRank = std::numeric_limits<std::int64_t>::max();

// A lookup's answer as a Merge: optional answers become a Merge of noMergeRank when empty.
inline Merge asMerge(const std::optional<Merge>& merge) noexcept { return merge ? *merge : Merge{noMergeRank, 0}; }
inline Merge asMerge(const Merge& merge) noexcept { return merge; }

// How short words find their lowest key: the fastest way this processor has, or the one every
// processor has (for tests of that path on processors that would not take it).
enum class KeyScan { fastest, portable };

// Holds the parts and the heap between words, so a long text reuses one allocation.
class Merger {
public:
    explicit Merger(KeyScan scan = KeyScan::fastest) noexcept {
#if defined(CORVANE_BPE_MERGE_SSE41)
        minOfFour_ = scan == KeyScan::fastest && x86Features().sse41;
#else
        static_cast<void>(scan);
#endif
    }

    // Words up to this many bytes merge by scanning instead of through the heap.
    static constexpr std::size_t longestScannedWord = 96;

    // Starts a word of `count` one-byte parts; `tokenOfByte(i)` gives part i's token.
    template <typename TokenOfByte>
    void start(std::size_t count, TokenOfByte&& tokenOfByte) {
        count_ = count;
        if (count <= longestScannedWord) {
            for (std::size_t i = 0; i < count; ++i) tokens_[i] = tokenOfByte(i);
            return;
        }
        heapParts_.clear();
        heapParts_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            heapParts_.push_back(HeapPart{tokenOfByte(i), i == 0 ? noPart : i - 1, i + 1 < count ? i + 1 : noPart});
        }
    }

    // Merges until no ranked pair is left. `lookup(left, right)` returns the Merge of two
    // neighbouring parts, as a std::optional<Merge> or as a Merge whose rank is noMergeRank when
    // they do not merge.
    template <typename Lookup>
    void run(Lookup&& lookup) {
        if (count_ <= longestScannedWord) {
#if defined(CORVANE_BPE_MERGE_SSE41)
            if (minOfFour_) {
                runScanningSse41(lookup);
                return;
            }
#endif
            runScanning<false>(lookup);
            return;
        }
        runHeap(lookup);
        gatherSurvivors();
    }

    // The surviving parts after `run`, in word order (only begin, end and token are meaningful).
    std::span<const Part> parts() const noexcept { return std::span<const Part>(parts_.data(), survivors_); }

private:
    static constexpr std::int64_t unranked = noMergeRank;

    // A part of a word merged through the heap. Parts stay where they started, so a part begins at
    // the byte of its own index and ends where the next live part begins. A part's version
    // changes whenever it merges, which makes the candidates offered for it before stale.
    struct HeapPart {
        std::int64_t token = 0;
        std::size_t previous = noPart;
        std::size_t next = noPart;
        std::uint32_t version = 0;
        bool active = true;
    };
    // A pair offered to the heap: the part at `left` with its next part, as both were then.
    struct Candidate {
        std::int64_t rank = 0;
        std::int64_t token = 0;
        std::size_t left = 0;
        std::uint32_t leftVersion = 0;
        std::uint32_t rightVersion = 0;
    };

    template <typename Lookup>
    void runHeap(Lookup& lookup) {
        heap_.clear();
        heap_.reserve(count_);
        // From the parts as linked now: all of them after `start`, the survivors of a scan that
        // handed over.
        for (std::size_t i = 0; !heapParts_.empty() && heapParts_[i].next != noPart; i = heapParts_[i].next) {
            offer(i, lookup);
        }
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            const Candidate candidate = heap_.back();
            heap_.pop_back();
            HeapPart& left = heapParts_[candidate.left];
            // While the left part keeps its version its next part is the one offered with it.
            if (!left.active || left.version != candidate.leftVersion || left.next == noPart) continue;
            HeapPart& right = heapParts_[left.next];
            if (!right.active || right.version != candidate.rightVersion) continue;
            left.token = candidate.token;
            left.next = right.next;
            left.version += 1;
            right.active = false;
            right.version += 1;
            if (right.next != noPart) heapParts_[right.next].previous = candidate.left;
            if (left.previous != noPart) offer(left.previous, lookup);
            if (left.next != noPart) offer(candidate.left, lookup);
        }
    }

    // A scanned part's key: the rank of merging it with the next part above its own index, so the
    // lowest key names the lowest rank and, among equal ranks, the leftmost part. Scanned words
    // hold at most 2^indexBits parts, so a part's neighbours fit in a byte, with room for a mark
    // of no part before.
    using Key = std::int32_t;
    static constexpr unsigned indexBits = 7;
    static_assert(longestScannedWord < (std::size_t{1} << indexBits));
    static constexpr std::uint8_t noneBefore = 0xFF;
    static constexpr Key unrankedKey = std::numeric_limits<Key>::max();
    // Keys pack ranks in 0 ..< packedRanks; a word that meets any other rank (negative, or too
    // large) goes over to the heap.
    static constexpr std::int64_t packedRanks = (std::int64_t{1} << (31 - indexBits)) - 1;
    // Keys are scanned this many at a time; the array is padded to a multiple of it.
    static constexpr std::size_t keyStride = 8;

    // The lowest of keys[0 ..< count], count a positive multiple of keyStride.
    static Key lowestKey(const Key* keys, std::size_t count) noexcept {
#if defined(__SSE2__)
        const auto lower = [](__m128i a, __m128i b) {
            const __m128i greater = _mm_cmpgt_epi32(a, b);
            return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
        };
        const auto at = [keys](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + i)); };
        __m128i low0 = lower(at(0), at(4));
        __m128i low1 = _mm_set1_epi32(unrankedKey);
        for (std::size_t i = keyStride; i < count; i += keyStride) low1 = lower(low1, lower(at(i), at(i + 4)));
        low0 = lower(low0, low1);
        low0 = lower(low0, _mm_shuffle_epi32(low0, 0x4E));
        low0 = lower(low0, _mm_shuffle_epi32(low0, 0xB1));
        return _mm_cvtsi128_si32(low0);
#else
        Key low[keyStride];
        for (std::size_t j = 0; j < keyStride; ++j) low[j] = unrankedKey;
        for (std::size_t i = 0; i < count; i += keyStride) {
            for (std::size_t j = 0; j < keyStride; ++j) low[j] = std::min(low[j], keys[i + j]);
        }
        return *std::min_element(low, low + keyStride);
#endif
    }

#if defined(CORVANE_BPE_MERGE_SSE41)
    // The same with SSE4.1's minimum of four.
    __attribute__((target("sse4.1"))) static Key lowestKeySse41(const Key* keys, std::size_t count) noexcept {
        const auto at = [keys](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + i)); };
        __m128i low0 = _mm_min_epi32(at(0), at(4));
        __m128i low1 = _mm_set1_epi32(unrankedKey);
        for (std::size_t i = keyStride; i < count; i += keyStride) {
            low1 = _mm_min_epi32(low1, _mm_min_epi32(at(i), at(i + 4)));
        }
        low0 = _mm_min_epi32(low0, low1);
        low0 = _mm_min_epi32(low0, _mm_shuffle_epi32(low0, 0x4E));
        low0 = _mm_min_epi32(low0, _mm_shuffle_epi32(low0, 0xB1));
        return _mm_cvtsi128_si32(low0);
    }

    // runScanning compiled for SSE4.1, so that its scans inline lowestKeySse41.
    template <typename Lookup>
    __attribute__((target("sse4.1"))) void runScanningSse41(Lookup& lookup) {
        runScanning<true>(lookup);
    }
#endif

    // The lowest key by the scan runScanning was compiled for.
    template <bool sse41>
    [[gnu::always_inline]] static Key lowestKeyBy(const Key* keys, std::size_t count) noexcept {
#if defined(CORVANE_BPE_MERGE_SSE41)
        if constexpr (sse41) return lowestKeySse41(keys, count);
#endif
        return lowestKey(keys, count);
    }

    // The same merges as the heap, for short words. Parts stay where they started, part i being
    // the one that begins at byte i, with its token in tokens_[i] and the start of the next live
    // part (or the word's end) in next_[i]; keys_[i] is its key (unrankedKey for a part merged
    // away and for the last), and each round merges the part with the lowest key, found by a
    // scan without branches. A rank outside the keys' range hands the word, as merged so far,
    // over to the heap.
    // `sse41` is true only inside runScanningSse41, which this is inlined into.
    template <bool sse41, typename Lookup>
    [[gnu::always_inline]] void runScanning(Lookup& lookup) {
        const std::size_t n = count_;
        Key* keys = keys_.data();
        std::uint8_t* next = next_.data();
        std::uint8_t* previous = previous_.data();
        std::uint8_t* afterNext = afterNext_.data();
        // Copies of fixed size from a table of 0, 1, 2, ...: next_[i] = i + 1 up to next_[n] = n,
        // previous_[i] = i - 1 from previous_[1].
        std::memcpy(next, ascending.data() + 1, next_.size());
        next[n] = static_cast<std::uint8_t>(n);
        std::memcpy(afterNext, ascending.data() + 2, afterNext_.size() - 1);
        afterNext[n] = static_cast<std::uint8_t>(n);
        if (n > 0) afterNext[n - 1] = static_cast<std::uint8_t>(n);
        previous[0] = noneBefore;
        std::memcpy(previous + 1, ascending.data(), previous_.size() - 1);
        bool outOfRange = false;
        // The key of part i merging with the part right ..< rightEnd, the merge's token kept beside
        // it. The tokens come in as values: the loop below stores its changes after the lookups.
        const auto keyOf = [&](std::size_t i, std::size_t right, std::size_t rightEnd, std::int64_t leftToken,
                               std::int64_t rightToken) {
            const Merge merge = asMerge(lookup(Part{i, right, leftToken}, Part{right, rightEnd, rightToken}));
            const bool packed = static_cast<std::uint64_t>(merge.rank) < static_cast<std::uint64_t>(packedRanks);
            outOfRange |= !packed && merge.rank != unranked;
            mergedTokens_[i] = merge.token;
            return packed ? static_cast<Key>(merge.rank << indexBits) | static_cast<Key>(i) : unrankedKey;
        };
        for (std::size_t i = 0; i + 1 < n; ++i) keys[i] = keyOf(i, i + 1, i + 2, tokens_[i], tokens_[i + 1]);
        // The last part has no pair, nor have the keys that pad the scan.
        const std::size_t scanned = std::max<std::size_t>((n + keyStride - 1) / keyStride, 1) * keyStride;
        for (std::size_t i = n == 0 ? 0 : n - 1; i < scanned; ++i) keys[i] = unrankedKey;
        Key lowest = lowestKeyBy<sse41>(keys, scanned);
        while (lowest != unrankedKey && !outOfRange) {
            const auto best = static_cast<std::size_t>(lowest & ((Key{1} << indexBits) - 1));
            const std::size_t gone = next[best];
            const std::size_t after = afterNext[best];  // read beside gone rather than through it
            const std::size_t afterEnd = next[after];   // next_[n] is n
            const std::size_t before = previous[best];
            const std::int64_t merged = mergedTokens_[best];
            const std::int64_t afterToken = tokens_[after];  // tokens_ has room for after == n
            // A first part has no key before it to change: its place is taken by a spare key.
            const std::size_t beforeKey = before == noneBefore ? spareKey : before;
            const std::int64_t beforeToken = tokens_[before == noneBefore ? 0 : before];
            // The lowest of the keys this merge leaves alone does not wait for the new pairs'
            // lookups.
            keys[gone] = unrankedKey;
            keys[best] = unrankedKey;
            keys[beforeKey] = unrankedKey;
            const Key unchanged = lowestKeyBy<sse41>(keys, scanned);
            const Key bestKey = after == n ? unrankedKey : keyOf(best, after, afterEnd, merged, afterToken);
            const Key beforeKeyValue =
                before == noneBefore ? unrankedKey : keyOf(before, best, after, beforeToken, merged);
            tokens_[best] = merged;
            keys[best] = bestKey;
            keys[beforeKey] = beforeKeyValue;
            next[best] = static_cast<std::uint8_t>(after);
            afterNext[best] = static_cast<std::uint8_t>(afterEnd);
            afterNext[before == noneBefore ? spareAfterNext : before] = static_cast<std::uint8_t>(after);
            previous[after] = static_cast<std::uint8_t>(best);  // previous_ has room for after == n
            lowest = std::min(unchanged, std::min(bestKey, beforeKeyValue));
        }
        if (outOfRange) {
            // Negative ranks go first and large ones in their true order: the heap knows both.
            handOverToHeap(lookup);
            return;
        }
        // Only the fields parts() promises are written.
        if (parts_.size() < n) parts_.resize(n);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; i = next[i], ++kept) {
            parts_[kept].begin = i;
            parts_[kept].end = next[i];
            parts_[kept].token = tokens_[i];
        }
        survivors_ = kept;
    }

    // Continues a scanned word in the heap: the live parts, linked as the scan left them.
    template <typename Lookup>
    void handOverToHeap(Lookup& lookup) {
        const std::size_t n = count_;
        HeapPart gone;
        gone.active = false;
        heapParts_.assign(n, gone);
        for (std::size_t i = 0; i < n; i = next_[i]) {
            heapParts_[i] = HeapPart{tokens_[i], previous_[i] == noneBefore ? noPart : previous_[i],
                                     next_[i] == n ? noPart : next_[i]};
        }
        runHeap(lookup);
        gatherSurvivors();
    }

    // The surviving parts, in word order, into parts_.
    void gatherSurvivors() {
        parts_.clear();
        parts_.reserve(count_);
        for (std::size_t i = heapParts_.empty() ? noPart : 0; i != noPart; i = heapParts_[i].next) {
            parts_.push_back(Part{i, heapParts_[i].next == noPart ? count_ : heapParts_[i].next, heapParts_[i].token});
        }
        survivors_ = parts_.size();
    }

    // Heap order: a candidate that merges later sits lower (min-heap on (rank, left)). A type of
    // its own, not a function pointer, so that the heap's sifting inlines the comparison.
    struct Later {
        bool operator()(const Candidate& a, const Candidate& b) const noexcept {
            return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
        }
    };

    // Offers the part at `leftIndex` and its next part, when they merge.
    template <typename Lookup>
    void offer(std::size_t leftIndex, Lookup& lookup) {
        const HeapPart& left = heapParts_[leftIndex];
        const std::size_t rightIndex = left.next;
        const HeapPart& right = heapParts_[rightIndex];
        if (!left.active || !right.active) return;
        const std::size_t rightEnd = right.next == noPart ? count_ : right.next;
        const Merge merge =
            asMerge(lookup(Part{leftIndex, rightIndex, left.token}, Part{rightIndex, rightEnd, right.token}));
        if (merge.rank == unranked) return;
        heap_.push_back(Candidate{merge.rank, merge.token, leftIndex, left.version, right.version});
        std::push_heap(heap_.begin(), heap_.end(), Later{});
    }

    std::size_t count_ = 0;
    bool minOfFour_ = false;  // runScanningSse41 may run
    std::array<std::int64_t, longestScannedWord + 1>
        tokens_{};  // a scanned word's, by the byte each part starts at, and one past the last part, never merged
    std::vector<Part> parts_;  // the surviving parts
    std::size_t survivors_ = 0;
    std::vector<HeapPart> heapParts_;
    std::vector<Candidate> heap_;
    // The scanned keys, then a spare one that is never scanned.
    static constexpr std::size_t spareKey = (longestScannedWord + keyStride - 1) / keyStride * keyStride;
    std::array<Key, spareKey + 1> keys_{};
    std::array<std::int64_t, longestScannedWord> mergedTokens_{};
    std::array<std::uint8_t, longestScannedWord + 1> next_{};
    // next_ of next_, kept beside it, then a spare entry for the part before the first.
    static constexpr std::size_t spareAfterNext = longestScannedWord + 1;
    std::array<std::uint8_t, spareAfterNext + 1> afterNext_{};
    static constexpr std::array<std::uint8_t, longestScannedWord + 3> ascending = [] {
        std::array<std::uint8_t, longestScannedWord + 3> values{};
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(i);
        return values;
    }();
    std::array<std::uint8_t, longestScannedWord + 1> previous_{};
};

}  // namespace corvane::bpe
