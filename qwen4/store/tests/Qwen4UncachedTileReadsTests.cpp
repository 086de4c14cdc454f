/*
 * Compares expert tiles read with uncached reads against the same tiles read the ordinary way, and
 * checks that the route counters account for the bytes. The tests start from one small container
 * artifact, opened with the uncached mode on or off. The store tests run a cached and an uncached
 * store side by side and compare their stacks. The tile tests use a store just to form requests
 * and hand these to a Qwen4UncachedTileReads of their own, so its counters cover that test's reads
 * alone. The last test corrupts a private copy, because the artifact folder is shared.
 */
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "qwen4/store/Qwen4UncachedTileReads.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {
namespace {

// The artifact key below repeats this count and the seed as text, so all of them have to change
// together.
constexpr std::int64_t uncachedExperts = 6;

// Callers get the shared folder itself, not a copy, so a test that writes to a tile file must copy
// the container first.
std::filesystem::path uncachedContainer() {
    return testing_support::cachedTestArtifact({"qwen4-store-uncached", "v1 seed=12 experts=6"},
                                               [](const std::filesystem::path& folder) {
                                                   qwen4testing::TinyContainerOptions options;
                                                   options.seed = 12;
                                                   options.experts = uncachedExperts;
                                                   qwen4testing::writeTinyContainer(folder.string(), options);
                                               });
}

// The mode is set before the container is handed out, so a store made from it never sees the other
// setting.
std::shared_ptr<Qwen4Container> opened(const std::filesystem::path& folder, bool uncached) {
    auto container = Qwen4Container::load(folder.string());
    container->setUncachedReads(uncached);
    return container;
}

// Returns the message instead of asserting, so the caller can search it. A body that throws
// nothing gives "no failure", which contains none of the refusal texts and therefore fails that
// search too.
std::string uncachedFailureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// Evaluates before asking for the data pointer, then copies the bytes out so the result does not
// depend on the array's lifetime. Comparing raw bytes makes the check exact, even for
// floating-point values that do not equal themselves.
std::vector<std::byte> arrayBytes(const tensor::array& array) {
    tensor::array copy = array;
    copy.eval();
    const auto* base = copy.data<std::byte>();
    return {base, base + copy.nbytes()};
}

// Whether direct I/O is available depends on the file system under the test, so the tests demand a
// zero cache-dropped count just where this is true.
bool readsDirectly(const std::string& path) { return UncachedFile::openForReading(path).hasDirectTwin(); }

// With resident set, the store is made without looking at verify; the flag matters for the pooled
// cases alone.
struct StoreCase {
    const char* name;
    bool resident;
    bool verify;
};

class UncachedStoreTest : public ::testing::TestWithParam<StoreCase> {};

// The same stacks whichever way the tiles were read; only the uncached store counts routes, and
// where the file system offers direct I/O every byte took it (the pool's entry buffers carry no
// alignment, so this also proves the bounce read).
TEST_P(UncachedStoreTest, StacksTheSameBytesAsTheCachedStoreAndCountsEveryByte) {
    const StoreCase& c = GetParam();
    const auto make = [&](const std::shared_ptr<Qwen4Container>& container) {
        return c.resident ? Qwen4ExpertStore::makeResident(container)
                          : Qwen4ExpertStore::make(container, 16, 2, c.verify, nullptr);
    };
    // The read mode belongs to the container object, so each store needs its own object over the
    // same folder.
    const auto cachedContainer = opened(uncachedContainer(), false);
    const auto uncachedContainerObject = opened(uncachedContainer(), true);
    const auto cached = make(cachedContainer);
    const auto uncached = make(uncachedContainerObject);
    // The ids are distinct and out of order: distinct because the expected count multiplies by
    // ids.size(), out of order so that the stacks are compared for an order other than the file's.
    const std::vector<std::int64_t> ids{4, 1, 5};
    // Scheduling and stacking name the same tiles, yet the expected count holds each tile once, so
    // a tile read twice would fail the test.
    for (const auto* store : {cached.get(), uncached.get()}) store->scheduleExpertReads("layer00", ids);
    const auto a = cached->stack("layer00", ids);
    const auto b = uncached->stack("layer00", ids);
    for (const auto& [x, y] : {std::pair{&a.stacks.gate, &b.stacks.gate}, std::pair{&a.stacks.up, &b.stacks.up},
                               std::pair{&a.stacks.down, &b.stacks.down}}) {
        EXPECT_EQ(arrayBytes(x->packed()), arrayBytes(y->packed()));
        EXPECT_EQ(arrayBytes(x->scales()), arrayBytes(y->scales()));
        EXPECT_EQ(arrayBytes(x->biases()), arrayBytes(y->biases()));
    }
    EXPECT_FALSE(cached->uncachedRoutes().has_value());
    const std::optional<UncachedRouteCounts> routes = uncached->uncachedRoutes();
    ASSERT_TRUE(routes.has_value());
    // The gate stride stands for all three projections in the sums below, which therefore rely on
    // up and down tiles being equally large.
    const auto stride = static_cast<std::uint64_t>(
        uncachedContainerObject->expertLayouts().at("layer00").at(Qwen4ExpertProjection::gate).tileStride);
    // Resident: every tile of both layers' three files; pooled: the three distinct experts' tiles.
    const std::uint64_t expected = c.resident ? 2 * 3 * uncachedExperts * stride : 3 * ids.size() * stride;
    // With 6 experts the resident store must count 2 * 3 * 6 = 36 strides and a pooled one 3 * 3 =
    // 9. The routes are summed because the split between them depends on the file system.
    EXPECT_EQ(routes->directBytes + routes->cacheDroppedBytes, expected);
    const std::string file =
        uncachedContainerObject->path(uncachedContainerObject->manifest().tileFile("layer00", "gate").path);
    if (readsDirectly(file)) {
        EXPECT_EQ(routes->cacheDroppedBytes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, UncachedStoreTest,
                         ::testing::Values(StoreCase{"pooledUnverified", false, false},
                                           StoreCase{"pooledVerified", false, true}, StoreCase{"resident", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class UncachedTileReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        container = opened(uncachedContainer(), true);
        store = Qwen4ExpertStore::make(container, 4, 1, false, nullptr);
    }
    DeepSeekV41ExpertTilePool::Request request(std::int64_t expert) const {
        return store->tileRequest("layer01", Qwen4ExpertProjection::up, expert);
    }
    void expectSameBytesEverywhere(std::int64_t slots) const;
    std::shared_ptr<Qwen4Container> container;
    std::shared_ptr<Qwen4ExpertStore> store;
};

// A destination at any address, aligned or not, receives the same bytes: through an arena slot,
// or without one straight into place or through a kept bounce buffer.
TEST_F(UncachedTileReadsTest, ReadsTheSameBytesIntoAlignedAndUnalignedDestinations) {
    for (const std::int64_t slots : {0, 2}) {
        SCOPED_TRACE(std::to_string(slots) + " arena slots");
        expectSameBytesEverywhere(slots);
    }
}

void UncachedTileReadsTest::expectSameBytesEverywhere(std::int64_t slots) const {
    // The false given to entryBytes matches the false given to read: both speak of an unverified
    // read, and the destination size has to agree with it.
    const auto r = request(3);
    const std::int64_t bytes = *r.entryBytes(false);
    Qwen4UncachedTileReads reads(container->fileAccess().opener, nullptr, slots, bytes);
    EXPECT_EQ(reads.arenaBytes() > 0, slots > 0);
    AlignedBuffer aligned(bytes);
    // The spare 64 bytes keep a read that starts one byte into the buffer within its end.
    AlignedBuffer shifted(bytes + 64);
    reads.read(r, false, aligned.pointer(), bytes);
    reads.read(r, false, shifted.pointer() + 1, bytes);
    EXPECT_EQ(std::memcmp(aligned.pointer(), shifted.pointer() + 1, static_cast<std::size_t>(bytes)), 0);
    // The tile's own bytes as a plain read of the file finds them.
    std::vector<char> expected(static_cast<std::size_t>(bytes));
    std::ifstream file(r.fileReference, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(r.tileOffset));
    file.read(expected.data(), bytes);
    // The two destinations could agree and both be wrong, so one is also held against bytes that
    // came through an ordinary stream.
    EXPECT_EQ(std::memcmp(aligned.pointer(), expected.data(), expected.size()), 0);
    const UncachedRouteCounts routes = reads.routes();
    // Each call counts as a single request on one route or the other, however the bytes reached
    // the destination.
    EXPECT_EQ(routes.directRequests + routes.cacheDroppedRequests, 2u);
    EXPECT_EQ(routes.directBytes + routes.cacheDroppedBytes, 2 * static_cast<std::uint64_t>(bytes));
    // Without slots the unaligned read went through a bounce buffer that is kept for the next one.
    if (readsDirectly(r.fileReference)) {
        // Compares two truths: with 0 slots the kept bounce bytes must cover a whole tile, with 2
        // slots they must stay below one.
        EXPECT_EQ(reads.keptBounceBytes() >= bytes, slots == 0);
        EXPECT_EQ(routes.cacheDroppedBytes, 0u);
    }
}

struct TileReadRefusal {
    const char* name;
    std::function<void(DeepSeekV41ExpertTilePool::Request&, std::int64_t& destinationBytes)> change;
    std::string text;
};

class UncachedTileReadRefusalTest : public UncachedTileReadsTest,
                                    public ::testing::WithParamInterface<TileReadRefusal> {};

TEST_P(UncachedTileReadRefusalTest, RefusesWithTheReadsText) {
    Qwen4UncachedTileReads reads(container->fileAccess().opener, nullptr);
    auto r = request(2);
    std::int64_t bytes = *r.entryBytes(false);
    GetParam().change(r, bytes);
    // Allocated after the change, so it follows the altered size. The extra 16384 bytes match the
    // amount by which one case widens the stride.
    AlignedBuffer destination(std::max<std::int64_t>(bytes, 1) + 16384);
    const std::string text = uncachedFailureText([&] { reads.read(r, false, destination.pointer(), bytes); });
    std::string expected = GetParam().text;
    // The path is known only at run time, so it is filled in here; 6 is the length of the
    // placeholder.
    if (const auto at = expected.find("<file>"); at != std::string::npos) expected.replace(at, 6, r.fileReference);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // A refused read must leave both routes' counters untouched.
    EXPECT_EQ(reads.routes(), UncachedRouteCounts{});
}

// The two offset cases differ in where they fail. INT64_MAX still fits a signed offset, but adding
// the tile's length does not, so the range itself is refused. An offset moved by 2^40 stays
// representable and merely lies past the end of the small file; there the test asks for no more
// than the path in the message.
INSTANTIATE_TEST_SUITE_P(
    Requests, UncachedTileReadRefusalTest,
    ::testing::Values(
        TileReadRefusal{"aDestinationOfTheWrongSize", [](auto&, std::int64_t& bytes) { bytes -= 1; },
                        "expert pool: a read of "},
        TileReadRefusal{"aTileStrideTheHeaderDoesNotState", [](auto& r, std::int64_t&) { r.tileStride += 16384; },
                        "<file> no longer describes the tiles the manifest was reconciled against"},
        TileReadRefusal{"aRangeBeyondSignedOffsets",
                        [](auto& r, std::int64_t&) { r.tileOffset = static_cast<std::uint64_t>(INT64_MAX); },
                        "<file> has an unrepresentable expert tile range"},
        TileReadRefusal{"aRangePastTheEndOfTheFile", [](auto& r, std::int64_t&) { r.tileOffset += 1ull << 40; },
                        "<file>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A tile whose bytes changed fails its digest when verified and reads as it stands otherwise.
TEST(Qwen4UncachedTileReads, VerifiedReadsCheckTheTileDigest) {
    // The byte is changed in a scratch copy, which leaves the shared artifact intact for the other
    // tests.
    TemporaryFolder scratch("qwen4-uncached-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(uncachedContainer(), copy);
    const auto container = opened(copy, true);
    const auto store = Qwen4ExpertStore::make(container, 4, 1, false, nullptr);
    const auto r = store->tileRequest("layer00", Qwen4ExpertProjection::down, 1);
    // Adds the owner's write bit to the copied file and keeps its other permissions, so the open
    // for writing below does not depend on how the artifact was stored.
    std::filesystem::permissions(r.fileReference, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    {
        // Opening for both in and out keeps the file's contents, where out alone would truncate
        // it. The enclosing block closes the stream, so the new byte is flushed before the reads.
        std::fstream file(r.fileReference, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(r.tileOffset + 7));
        file.put('\x5a');
    }
    Qwen4UncachedTileReads reads(container->fileAccess().opener, nullptr);
    // One full stride is room enough for both reads: the verified one asks for the whole stride,
    // the other for the entry's unverified size.
    AlignedBuffer destination(r.tileStride);
    EXPECT_ANY_THROW(reads.read(r, true, destination.pointer(), r.tileStride));
    EXPECT_NO_THROW(reads.read(r, false, destination.pointer(), *r.entryBytes(false)));
}

}  // namespace
}  // namespace corvane
