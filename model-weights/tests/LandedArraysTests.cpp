// Arrays over landed reads: an array in place keeps its read's room in the arena for as long as it
// lives (a read that needs that room lands only after the array is gone), and a copied array is
// the bytes in aligned memory of its own that outlives the read.
#include "model-weights/reads/LandedArrays.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "model-weights/reads/ModelReadFiles.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// A pipeline whose arena holds one read of one granule, over two files of one granule each.
struct OneRoomRig {
    TemporaryFolder folder;
    ReadPipelineConfiguration configuration = [] {
        ReadPipelineConfiguration c;
        c.arenaBytes = c.granuleBytes;
        c.readAheadBytes = 0;
        c.queueDepth = 1;
        c.engine = ReadEngine::threads;
        return c;
    }();
    const std::uint64_t granule = static_cast<std::uint64_t>(configuration.granuleBytes);
    const std::string a = folder.file("a.bin");
    const std::string b = folder.file("b.bin");
    ReadPipeline pipeline{configuration};
    ModelReadFiles files{ModelFileAccess::defaultAccess()};

    OneRoomRig() {
        writeFileAtomically(a, std::string(granule, 'a'));
        writeFileAtomically(b, std::string(granule, 'b'));
    }
    ~OneRoomRig() { pipeline.shutdown("the test ended"); }
    ReadTicket read(const std::string& path) {
        return pipeline.submit(ReadRequest{files.file(pipeline, path), 0, granule, 0, ReadKind::dense, false});
    }
};

std::uint8_t firstValue(const tensor::array& array) {
    tensor::array evaluated = array;
    evaluated.eval();
    return evaluated.data<std::uint8_t>()[0];
}

TEST(LandedArrays, AnArrayInPlaceHoldsItsReadsRoomUntilItIsGone) {
    OneRoomRig rig;
    ReadTicket first = rig.read(rig.a);
    std::optional<tensor::array> inPlace =
        ticketArray(first, first.wait(), {static_cast<std::int32_t>(rig.granule)}, tensor::uint8);
    first.reset();
    const ReadTicket second = rig.read(rig.b);
    // The second read needs the only room, which the array still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second.ready()) << "a read landed in the room an array still reads";
    EXPECT_EQ(firstValue(*inPlace), 'a');
    inPlace.reset();
    EXPECT_EQ(static_cast<char>(second.wait()[0]), 'b');
}

TEST(LandedArrays, ACopiedArrayOutlivesItsReadInAlignedMemoryOfItsOwn) {
    OneRoomRig rig;
    ReadTicket first = rig.read(rig.a);
    const tensor::array copied = copiedArray(first.wait(), {static_cast<std::int32_t>(rig.granule)}, tensor::uint8);
    first.reset();
    const ReadTicket second = rig.read(rig.b);
    EXPECT_EQ(static_cast<char>(second.wait()[0]), 'b') << "the copy still holds the read's room";
    EXPECT_EQ(firstValue(copied), 'a');
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied.data<std::uint8_t>()) % 64, 0u);
}

TEST(LandedArrays, ReadsCopiedAsTheyLandGiveTheirRoomBackForTheNext) {
    OneRoomRig rig;
    // Three reads of one granule each through a room of one: each lands once the one before is let go.
    std::vector<ReadTicket> tickets{rig.read(rig.a), rig.read(rig.b), rig.read(rig.a)};
    std::string copied(3, '-');
    copyAsLanded(std::move(tickets), [&](std::size_t read, std::span<const std::byte> bytes) {
        ASSERT_EQ(bytes.size(), rig.granule);
        copied[read] = static_cast<char>(bytes[0]);
    });
    EXPECT_EQ(copied, "aba");
    EXPECT_EQ(rig.pipeline.counters().heldBytes, 0);
}

TEST(LandedArrays, AFailedReadPassesThroughTheCopying) {
    OneRoomRig rig;
    // The file shrank after it was registered: its read lands short, and nothing of it is copied.
    const ReadFileId file = rig.files.file(rig.pipeline, rig.a);
    ASSERT_EQ(::truncate(rig.a.c_str(), static_cast<off_t>(rig.granule / 2)), 0);
    std::vector<ReadTicket> tickets{rig.pipeline.submit(ReadRequest{file, 0, rig.granule, 0, ReadKind::dense, false})};
    bool copied = false;
    EXPECT_THROW(copyAsLanded(std::move(tickets), [&](std::size_t, std::span<const std::byte>) { copied = true; }),
                 ReadPipelineError);
    EXPECT_FALSE(copied);
}

TEST(LandedArrays, HostBytesAreAlignedAndNeverEmpty) {
    for (const std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65}}) {
        std::uint8_t* memory = hostBytes(bytes);
        ASSERT_NE(memory, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 64, 0u) << bytes;
        const tensor::array adopted = adoptedArray(memory, {0}, tensor::uint8);
        (void)adopted;
    }
    EXPECT_THROW((void)hostBytes(UINT64_MAX), std::bad_alloc);
}

TEST(LandedArrays, APlainTensorsBytesBecomeAnArrayOfItsElementType) {
    const std::int64_t stored[2] = {-3, 5};
    const auto* bytes = reinterpret_cast<const std::byte*>(stored);
    const tensor::array table = copiedArray({bytes, sizeof stored}, {2}, arrayDType(PlainDType::int64));
    EXPECT_EQ(table.dtype(), tensor::int64);
    EXPECT_EQ(table.data<std::int64_t>()[0], -3);
    EXPECT_EQ(table.data<std::int64_t>()[1], 5);
    EXPECT_EQ(arrayDType(PlainDType::float32), tensor::float32);
    EXPECT_EQ(arrayDType(PlainDType::bfloat16), tensor::bfloat16);
}

}  // namespace
}  // namespace corvane
