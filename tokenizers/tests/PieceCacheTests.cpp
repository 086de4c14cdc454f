/*
 * Exercises the cache that maps a piece's bytes to its token ids through keep and find, both given
 * the piece along with its hash from PieceCache::hashOf. The cases check that a hit depends on the
 * bytes and not on where they are stored, that near-identical pieces stay apart, and that full
 * caches and overlong pieces lead to a miss instead of an error.
 */
#include "tokenizers/bpe/PieceCache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::bpe {
namespace {

// Copies a hit into a vector so that EXPECT_EQ can compare it. A miss gives an empty vector, so
// the tests keep at least one id per piece to tell the two apart.
std::vector<std::int64_t> pieceCacheIDs(std::optional<std::span<const std::int64_t>> hit) {
    return hit ? std::vector<std::int64_t>(hit->begin(), hit->end()) : std::vector<std::int64_t>{};
}

TEST(PieceCacheTest, FindsKeptPiecesByTheirBytes) {
    const std::string text = "the cat the hat";
    PieceCache cache;
    const std::string_view first = std::string_view(text).substr(0, 3);
    // Offset 8 is the second "the": equal bytes at another address.
    const std::string_view again = std::string_view(text).substr(8, 3);
    const std::string_view hat = std::string_view(text).substr(12, 3);
    EXPECT_FALSE(cache.find(first, PieceCache::hashOf(first)));
    const std::vector<std::int64_t> ids{4, 2};
    cache.keep(first, PieceCache::hashOf(first), ids);
    EXPECT_EQ(pieceCacheIDs(cache.find(again, PieceCache::hashOf(again))), ids);
    EXPECT_FALSE(cache.find(hat, PieceCache::hashOf(hat)));
}

// Pieces longer than the inline copy, and pieces that differ only after it or only in length,
// are told apart by their bytes.
TEST(PieceCacheTest, TellsApartPiecesSharingTheirFirstSixteenBytes) {
    // The explicit length 16 keeps the trailing zero byte, so the last two pieces differ only in
    // length and that zero.
    const std::vector<std::string> pieces{"abcdefghijklmnop", "abcdefghijklmnopq", "abcdefghijklmnopr",
                                          std::string("abcdefghijklmno\0", 16), "abcdefghijklmno"};
    PieceCache cache;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        cache.keep(pieces[i], PieceCache::hashOf(pieces[i]), std::vector<std::int64_t>{static_cast<std::int64_t>(i)});
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string copy(pieces[i].data(), pieces[i].size());  // other storage, same bytes
        EXPECT_EQ(pieceCacheIDs(cache.find(copy, PieceCache::hashOf(copy))),
                  std::vector<std::int64_t>{static_cast<std::int64_t>(i)})
            << i;
    }
}

TEST(PieceCacheTest, KeepsUpToItsCeilingAndNoLongPieces) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 3000; ++i) pieces.push_back("w" + std::to_string(i));
    PieceCache cache(1024);  // slots: at most half of them hold pieces
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        cache.keep(pieces[i], PieceCache::hashOf(pieces[i]), std::vector<std::int64_t>{static_cast<std::int64_t>(i)});
    }
    std::size_t found = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (const auto hit = cache.find(pieces[i], PieceCache::hashOf(pieces[i]))) {
            EXPECT_EQ(pieceCacheIDs(hit), std::vector<std::int64_t>{static_cast<std::int64_t>(i)});
            ++found;
        }
    }
    // Half of 1024 slots: of 3000 distinct pieces exactly 512 are found, whichever they are.
    EXPECT_EQ(found, 512u);
    const std::string longPiece(PieceCache::longestKeptPiece + 1, 'a');
    PieceCache fresh;
    fresh.keep(longPiece, PieceCache::hashOf(longPiece), std::vector<std::int64_t>{1});
    EXPECT_FALSE(fresh.find(longPiece, PieceCache::hashOf(longPiece)));
}

}  // namespace
}  // namespace corvane::bpe
