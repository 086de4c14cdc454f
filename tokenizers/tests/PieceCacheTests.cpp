#include "tokenizers/bpe/PieceCache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::bpe {
namespace {

TEST(PieceCacheTest, FindsKeptPiecesByTheirBytes) {
    const std::string text = "the cat the hat";
    PieceCache cache;
    const std::string_view first = std::string_view(text).substr(0, 3);
    const std::string_view again = std::string_view(text).substr(8, 3);
    const std::string_view hat = std::string_view(text).substr(12, 3);
    EXPECT_EQ(cache.find(first, PieceCache::hashOf(first)), nullptr);
    cache.keep(first, PieceCache::hashOf(first), 4, 2);
    const PieceCache::Hit* hit = cache.find(again, PieceCache::hashOf(again));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->first, 4u);
    EXPECT_EQ(hit->count, 2u);
    EXPECT_EQ(cache.find(hat, PieceCache::hashOf(hat)), nullptr);
}

TEST(PieceCacheTest, KeepsUpToItsCeilingAndNoLongPieces) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 3000; ++i) pieces.push_back("w" + std::to_string(i));
    PieceCache cache(1024);  // slots: at most half of them hold pieces
    for (std::size_t i = 0; i < pieces.size(); ++i) cache.keep(pieces[i], PieceCache::hashOf(pieces[i]), i, 1);
    std::size_t found = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (const auto* hit = cache.find(pieces[i], PieceCache::hashOf(pieces[i]))) {
            EXPECT_EQ(hit->first, i);
            ++found;
        }
    }
    EXPECT_EQ(found, 512u);
    const std::string longPiece(PieceCache::longestKeptPiece + 1, 'a');
    PieceCache fresh;
    fresh.keep(longPiece, PieceCache::hashOf(longPiece), 0, 1);
    EXPECT_EQ(fresh.find(longPiece, PieceCache::hashOf(longPiece)), nullptr);
}

}  // namespace
}  // namespace corvane::bpe
