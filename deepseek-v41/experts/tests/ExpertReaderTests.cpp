// The direct expert reader over the generated artifacts (two and one experts per tile): stacks equal
// the generator's bytes in request order, one read per distinct tile, the refusals of its requests,
// damaged headers and tiles, and failing opens and reads that leave no descriptor open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "deepseek-v41/experts/DeepSeekV41ExpertReader.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

using namespace v41experttesting;
using Projection = DeepSeekV41ExpertProjection;

// Digests are on here, so the undamaged tiles must also pass their check. Both tilings must give
// the same kind of result, since how experts share tiles may not show in a stack.
TEST(V41ExpertReader, StacksEqualTheGeneratorsBytesInRequestOrder) {
    struct Request {
        const char* name;
        std::vector<std::int64_t> experts;
    };
    // The repeated 3 must appear at both of its places in the stack, and the backwards request
    // would expose a reader that returns experts in tile order.
    const std::vector<Request> requests{{"one expert", {5}},
                                        {"a duplicate and a pair", {3, 0, 3, 7, 1}},
                                        {"every expert backwards", {7, 6, 5, 4, 3, 2, 1, 0}}};
    for (const Tiling* tiling : {&pairs, &singles}) {
        const auto block = openTilingBlock(*tiling, "layers01");
        DeepSeekV41ExpertReader reader(block, rootedAccess(tiling->folder()), true);
        for (const Request& request : requests) {
            for (const Projection projection : allDeepSeekV41ExpertProjections) {
                const MXFP4Weights stack = reader.expertStacks(request.experts, projection);
                const auto [packed, scales] = plannedStack(*tiling, "layers01", projection, request.experts);
                EXPECT_EQ(arrayBytes(stack.packed()), packed) << tiling->name << " " << request.name;
                EXPECT_EQ(arrayBytes(stack.scales()), scales) << tiling->name << " " << request.name;
                if (request.experts.size() == 1) {
                    EXPECT_FALSE(stack.experts().has_value()) << "one expert is a single matrix";
                } else {
                    // The count includes repeats: {3, 0, 3, 7, 1} gives 5.
                    EXPECT_EQ(stack.experts(), std::optional<std::int64_t>(request.experts.size()));
                }
            }
        }
    }
}

TEST(V41ExpertReader, EachDistinctTileIsReadOncePerRequest) {
    const auto block = openTilingBlock(pairs, "layers01");
    DeepSeekV41ExpertReader reader(block, rootedAccess(pairs.folder()), false);
    const auto [tile, half] = block->tileAndHalf(4);
    std::int64_t partner = -1;
    // Looks for the expert that shares expert 4's tile, so that a request for both can be served
    // by one read.
    for (std::int64_t e = 0; e < block->expertCount(); ++e) {
        if (e != 4 && block->tileAndHalf(e).first == tile) partner = e;
    }
    // Stays at -1 if no other expert shares the tile, in which case the counts below would prove
    // nothing.
    ASSERT_GE(partner, 0);
    (void)half;
    (void)reader.expertStacks({4, 4}, Projection::gate);
    // Reads count distinct tiles while requests count experts as asked, repeats included: {4, 4}
    // is one read and two requests.
    EXPECT_EQ(reader.tileReads(), 1);
    EXPECT_EQ(reader.expertRequests(), 2);
    (void)reader.routedSetGatherOperand({4, partner}, Projection::up);
    // The counters add up over calls. The two partners cost one more read, in another projection,
    // and two more requests.
    EXPECT_EQ(reader.tileReads(), 2);
    EXPECT_EQ(reader.expertRequests(), 4);

    const auto singleBlock = openTilingBlock(singles, "layers01");
    DeepSeekV41ExpertReader singleReader(singleBlock, rootedAccess(singles.folder()), false);
    (void)singleReader.gatherOperand({4, partner, 4}, Projection::down);
    // With one expert per tile the former partners need a read each, and the repeated 4 adds a
    // request but no read.
    EXPECT_EQ(singleReader.tileReads(), 2);
    EXPECT_EQ(singleReader.expertRequests(), 3);
}

TEST(V41ExpertReader, GatherOperandsComputeTheFloat64Reference) {
    for (const Tiling* tiling : {&pairs, &singles}) {
        const auto block = openTilingBlock(*tiling, "layers02");
        DeepSeekV41ExpertReader reader(block, rootedAccess(tiling->folder()), false);
        // Expert 6 is asked twice, so operand positions 0 and 2 hold equal matrices and the count
        // is 3, not 2.
        const std::vector<std::int64_t> experts{6, 2, 6};
        const auto operand = reader.routedSetGatherOperand(experts, Projection::gate);
        EXPECT_EQ(operand->count(), 3);
        const std::vector<float> x = seededInputs(static_cast<std::size_t>(2 * operand->inFeatures()), 9);
        const tensor::array input(x.data(), {2, static_cast<std::int32_t>(operand->inFeatures())}, tensor::float32);
        // These index the operand, not the block: 0, 1, 2, 1 select experts 6, 2, 6, 2. Position 2
        // shows that the repeated expert can be selected in its own right.
        const std::vector<std::int32_t> positions{0, 1, 2, 1};
        const auto [packed, scales] = plannedStack(*tiling, "layers02", Projection::gate, experts);
        expectSelectMatchesReference(operand->select(input, positions, {2, 2}), x, positions, 2, 2, packed, scales,
                                     operand->outFeatures(), operand->inFeatures());
    }
}

TEST(V41ExpertReader, RunsAndPrefetchUseTheBlocksTiles) {
    const auto block = openTilingBlock(pairs, "layers01");
    DeepSeekV41ExpertReader reader(block, rootedAccess(pairs.folder()), false);
    // Expert 1 is routed in two sets and the third set is empty, yet the runs together must name
    // 0, 1 and 2 once each.
    const auto runs = reader.expertMajorRuns({{0, 1}, {1, 2}, {}}, 2);
    std::vector<std::int64_t> seen;
    for (const auto& run : runs) {
        EXPECT_LE(run.size(), 2u);
        // When a run holds both experts of one tile, the one in the earlier half must come first.
        if (run.size() == 2 && block->tileAndHalf(run[0]).first == block->tileAndHalf(run[1]).first) {
            EXPECT_LT(block->tileAndHalf(run[0]).second, block->tileAndHalf(run[1]).second);
        }
        seen.insert(seen.end(), run.begin(), run.end());
    }
    // The order of the runs is left open; only which experts they cover is compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
    // Taken before the prefetch, so that a descriptor it left open would show in the comparison
    // below.
    const int before = openDescriptorCount();
    EXPECT_NO_THROW(reader.prefetch({0, 7}));
    // A prefetch does not count as a tile read.
    EXPECT_EQ(reader.tileReads(), 0);
    EXPECT_EQ(openDescriptorCount(), before);
    // The block holds experts 0 to 7, so 8 is the first id past the end.
    EXPECT_EQ(v41Refusal([&] { reader.prefetch({0, 8}); }), "experts: expert 8 is outside 0..<8 in layers01");
}

TEST(V41ExpertReader, RefusedRequestsReadNothing) {
    const auto block = openTilingBlock(pairs, "layers01");
    DeepSeekV41ExpertReader reader(block, rootedAccess(pairs.folder()), false);
    EXPECT_EQ(v41Refusal([&] { (void)reader.expertStacks({}, Projection::gate); }),
              "experts: expert reader: asked for no experts");
    // A valid expert stands before the bad one, so the zero counts below also show that the whole
    // request is checked before its first read.
    EXPECT_EQ(v41Refusal([&] {
                  (void)reader.gatherOperand({1, 99}, Projection::gate);
              }),
              "experts: expert 99 is outside 0..<8 in layers01");
    EXPECT_EQ(reader.tileReads(), 0);
    EXPECT_EQ(reader.expertRequests(), 0);
}

// Opens every reference as another file of the same unit folder.
ModelFileAccess redirectedAccess(const std::filesystem::path& root, const std::string& from, const std::string& to) {
    // Only the opener is replaced; the rest of the access stays as it was. The lambda holds
    // copies, so the result can outlive this function's locals.
    ModelFileAccess inner = rootedAccess(root);
    ModelFileAccess access = inner;
    access.opener = [inner, from, to](const std::string& reference) {
        return inner.open(reference == from ? to : reference);
    };
    return access;
}

TEST(V41ExpertReader, AHeaderThatNoLongerMatchesIsRefusedBeforeAnyTileRead) {
    // The block is opened through the normal access. Only the reader sees the swapped file, as if
    // it had changed after the manifest was reconciled.
    const auto block = openTilingBlock(pairs, "layers01");
    const std::string gate = block->placement(0, Projection::gate).fileReference;
    const std::string down = block->placement(0, Projection::down).fileReference;
    // Opening the gate file yields the down file, whose header is readable but describes other
    // tiles.
    DeepSeekV41ExpertReader reader(block, redirectedAccess(pairs.folder(), gate, down), false);
    const int before = openDescriptorCount();
    EXPECT_EQ(v41Refusal([&] {
                  (void)reader.expertStacks({0, 1}, Projection::gate);
              }),
              "experts: expert reader: " + gate + " no longer describes the tiles the manifest was reconciled against");
    EXPECT_EQ(reader.tileReads(), 0);
    // The swapped file was opened to read its header, so the refusal must also have closed it.
    EXPECT_EQ(openDescriptorCount(), before);
}

// One way for a read to go wrong, with what the reader must report and count afterwards.
struct ReadFault {
    const char* name;
    // What the seam does on the call it fails; nullptr keeps pread.
    std::function<ssize_t(int, void*, std::size_t, off_t)> read;
    // Whether the reader checks digests.
    bool verify;
    // The exact message expected; when empty, the message need only contain the digest failure.
    std::string refusal;
    // 0 when the read itself fails, 1 when the bytes arrive and are refused only by their digest.
    std::int64_t tileReadsAfter;
};

TEST(V41ExpertReader, FailingReadsFailTheRequestAndLeaveNoDescriptor) {
    const auto block = openTilingBlock(pairs, "layers01");
    const DeepSeekV41ExpertPlacement first = block->placement(0, Projection::up);
    const std::vector<ReadFault> faults{
        {"an I/O error",
         [](int, void*, std::size_t, off_t) -> ssize_t {
             errno = EIO;
             return -1;
         },
         false, std::string("other: ") + StorageCoreError::posix("pread", first.fileReference, EIO).what(), 0},
        {"end of file at once", [](int, void*, std::size_t, off_t) -> ssize_t { return 0; }, false,
         std::string("other: ") +
             StorageCoreError::shortTransfer("pread", first.fileReference, first.tileOffset, first.tileStride, 0)
                 .what(),
         0},
        {"a flipped byte with digests on",
         [](int fd, void* into, std::size_t length, off_t offset) -> ssize_t {
             const ssize_t got = ::pread(fd, into, length, offset);
             // Flips one bit of a byte that was really read and leaves the length alone, so
             // nothing but the digest can notice.
             if (got > 100) static_cast<std::uint8_t*>(into)[100] ^= 0x40;
             return got;
         },
         true, "", 1},
    };
    for (const ReadFault& fault : faults) {
        // A new reader for each fault, so the counters start from zero.
        DeepSeekV41ExpertReader reader(block, rootedAccess(pairs.folder()), fault.verify, fault.read);
        const int before = openDescriptorCount();
        const std::string refusal = v41Refusal([&] { (void)reader.expertStacks({0}, Projection::up); });
        if (fault.refusal.empty()) {
            EXPECT_NE(refusal.find("fails its recorded SHA-256"), std::string::npos) << fault.name << ": " << refusal;
        } else {
            EXPECT_EQ(refusal, fault.refusal) << fault.name;
        }
        EXPECT_EQ(reader.tileReads(), fault.tileReadsAfter) << fault.name;
        // A failed request is not counted, even when its tile was read in full.
        EXPECT_EQ(reader.expertRequests(), 0) << fault.name;
        EXPECT_EQ(openDescriptorCount(), before) << fault.name;
    }
    // Interrupted and partial reads are continued.
    int calls = 0;
    // Digests are on, so a piece stored at the wrong place would also fail the request.
    DeepSeekV41ExpertReader patient(block, rootedAccess(pairs.folder()), true,
                                    [&](int fd, void* into, std::size_t length, off_t offset) -> ssize_t {
                                        // The first call is interrupted before any byte arrives
                                        // and must be repeated rather than reported.
                                        if (++calls == 1) {
                                            errno = EINTR;
                                            return -1;
                                        }
                                        // At most 4096 bytes a call: a tile of 10000 bytes would
                                        // take 4096, 4096 and 1808, each continuing where the last
                                        // one ended.
                                        return ::pread(fd, into, std::min<std::size_t>(length, 4096), offset);
                                    });
    const MXFP4Weights stack = patient.expertStacks({0}, Projection::up);
    EXPECT_EQ(arrayBytes(stack.packed()), plannedStack(pairs, "layers01", Projection::up, {0}).first);
}

TEST(V41ExpertReader, AFailingOpenPassesThrough) {
    const auto block = openTilingBlock(pairs, "layers01");
    ModelFileAccess access;
    // Throws instead of returning a descriptor, so the request fails before there is anything to
    // read or close.
    access.opener = [](const std::string& reference) -> int {
        throw StorageCoreError::posix("open", reference, ENOENT);
    };
    DeepSeekV41ExpertReader reader(block, access, false);
    const std::string reference = block->placement(0, Projection::gate).fileReference;
    // The opener's own message must come through with nothing added by the reader.
    EXPECT_EQ(v41Refusal([&] { (void)reader.expertStacks({0}, Projection::gate); }),
              std::string("other: ") + StorageCoreError::posix("open", reference, ENOENT).what());
}

}  // namespace
}  // namespace corvane
