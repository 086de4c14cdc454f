// K3's latent cache as the one-token step grows it: rows appended in place keep every earlier row
// (also across the storage growing), a copy of the cache that appends never changes the rows
// another copy reads, and a row that does not fit the cache is refused.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "kimi-k3/forward/K3LatentCache.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using tensor::array;

constexpr int rank = 6;
constexpr int sharedWidth = 3;

// Row `position`'s values: distinct per position and column, and never zero (as fresh storage is).
std::vector<float> rowValues(int position, int width, float offset) {
    std::vector<float> values;
    for (int c = 0; c < width; ++c) values.push_back(offset + 1.0f + static_cast<float>(position) + 0.01f * c);
    return values;
}

array rowsArray(int first, int count, int width, float offset) {
    std::vector<float> values;
    for (int p = first; p < first + count; ++p) {
        const std::vector<float> row = rowValues(p, width, offset);
        values.insert(values.end(), row.begin(), row.end());
    }
    return array(values.data(), tensor::Shape{count, width}, tensor::float32);
}

// The cache's rows as the ordinary forward reads them.
std::vector<float> stateValues(const array& a) {
    array dense = tensor::contiguous(a);
    dense.eval();
    return std::vector<float>(dense.data<float>(), dense.data<float>() + dense.size());
}

void appendPosition(K3LatentCache& cache, int position, float offset) {
    cache.append(rowsArray(position, 1, rank, offset), rowsArray(position, 1, sharedWidth, offset + 1000.0f));
}

TEST(K3LatentCache, AppendedRowsKeepEveryEarlierRowAcrossGrowth) {
    // 60 cached positions, then enough appends to outgrow the first storage twice.
    K3LatentCache cache(K3MLA::State{rowsArray(0, 60, rank, 0.0f), rowsArray(0, 60, sharedWidth, 1000.0f)});
    std::vector<K3MLA::State> snapshots;
    for (int position = 60; position < 260; ++position) {
        appendPosition(cache, position, 0.0f);
        if (position % 50 == 0) snapshots.push_back(cache.state());
    }
    ASSERT_EQ(cache.rows(), 260);
    const K3MLA::State state = cache.state();
    EXPECT_EQ(stateValues(state.normalizedLatents), stateValues(rowsArray(0, 260, rank, 0.0f)));
    EXPECT_EQ(stateValues(state.sharedKeys), stateValues(rowsArray(0, 260, sharedWidth, 1000.0f)));
    // Arrays handed out earlier still hold the rows they held.
    for (const K3MLA::State& snapshot : snapshots) {
        const int rows = snapshot.normalizedLatents.shape(0);
        EXPECT_EQ(stateValues(snapshot.normalizedLatents), stateValues(rowsArray(0, rows, rank, 0.0f)));
        EXPECT_EQ(stateValues(snapshot.sharedKeys), stateValues(rowsArray(0, rows, sharedWidth, 1000.0f)));
    }
}

TEST(K3LatentCache, ACopyThatAppendsLeavesTheOtherCopysRows) {
    K3LatentCache first(K3MLA::State{rowsArray(0, 4, rank, 0.0f), rowsArray(0, 4, sharedWidth, 1000.0f)});
    appendPosition(first, 4, 0.0f);  // the rows now lie in storage with room to spare
    K3LatentCache second = first;
    appendPosition(first, 5, 0.0f);
    appendPosition(second, 5, 500.0f);  // another continuation of the same prefix
    appendPosition(first, 6, 0.0f);

    const std::vector<float> firstLatents = stateValues(first.state().normalizedLatents);
    const std::vector<float> secondLatents = stateValues(second.state().normalizedLatents);
    EXPECT_EQ(firstLatents, stateValues(rowsArray(0, 7, rank, 0.0f)));
    std::vector<float> expected = stateValues(rowsArray(0, 5, rank, 0.0f));
    const std::vector<float> own = rowValues(5, rank, 500.0f);
    expected.insert(expected.end(), own.begin(), own.end());
    EXPECT_EQ(secondLatents, expected);
}

TEST(K3LatentCache, AttendsOverItsRowsAsTheAbsorbedGraphDoes) {
    constexpr int heads = 2;
    K3LatentCache cache(K3MLA::State{rowsArray(0, 5, rank, 0.0f), rowsArray(0, 5, sharedWidth, 1000.0f)});
    appendPosition(cache, 5, 0.0f);
    std::vector<float> queries(heads * (rank + sharedWidth));
    for (std::size_t i = 0; i < queries.size(); ++i) queries[i] = 0.05f * static_cast<float>(i % 7) - 0.1f;
    std::vector<float> scratch;
    std::vector<float> out(heads * rank);
    const float scale = 0.3f;
    cache.attend(queries.data(), heads, scale, scratch, out.data());

    using namespace tensor;
    const K3MLA::State state = cache.state();
    const array q = array(queries.data(), Shape{heads, rank + sharedWidth}, float32);
    const array qLatent = slice(q, {0, 0}, {heads, rank});
    const array qShared = slice(q, {0, rank}, {heads, rank + sharedWidth});
    const array scores =
        multiply(add(matmul(qLatent, transpose(state.normalizedLatents)), matmul(qShared, transpose(state.sharedKeys))),
                 array(scale, float32));
    const std::vector<float> expected = stateValues(matmul(softmax(scores, -1, true), state.normalizedLatents));
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
    }
}

TEST(K3LatentCache, RefusesRowsThatDoNotFit) {
    K3LatentCache cache(K3MLA::State{rowsArray(0, 3, rank, 0.0f), rowsArray(0, 3, sharedWidth, 1000.0f)});
    EXPECT_THROW(cache.append(rowsArray(3, 1, rank + 1, 0.0f), rowsArray(3, 1, sharedWidth, 0.0f)), TinyK3Error);
    EXPECT_THROW(cache.append(rowsArray(3, 2, rank, 0.0f), rowsArray(3, 2, sharedWidth, 0.0f)), TinyK3Error);
    EXPECT_THROW(K3LatentCache(K3MLA::State{rowsArray(0, 3, rank, 0.0f), rowsArray(0, 2, sharedWidth, 0.0f)}),
                 TinyK3Error);
    std::vector<float> scratch;
    std::vector<float> out(rank);
    std::vector<float> queries(rank + sharedWidth, 0.0f);
    // Rows handed over by the ordinary forward are attended only once they lie in storage.
    EXPECT_THROW(cache.attend(queries.data(), 1, 1.0f, scratch, out.data()), TinyK3Error);
    EXPECT_EQ(cache.rows(), 3);
    EXPECT_EQ(stateValues(cache.state().normalizedLatents), stateValues(rowsArray(0, 3, rank, 0.0f)));
}

}  // namespace
}  // namespace corvane
