// Windowed reads: reads handed on in order with never more than the window in the pipeline (the
// window kept full while reads remain, the first reads' tickets taken as they were submitted), and
// grouped reads whose group is let go before the next is submitted; failures pass through and stop
// the reads after them.
#include "model-weights/reads/WindowedReads.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "model-weights/reads/ModelReadFiles.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// A pipeline over one file of `granules` granules, granule i filled with 'a' + i.
struct GranuleFileRig {
    // The member initializers have run by now, so the folder, configuration, granule size and path
    // are ready. The arena size must be set before the pipeline is built from the configuration,
    // and the file must be written before it is registered.
    explicit GranuleFileRig(std::int64_t arenaGranules, std::size_t granules = 6) : granuleCount(granules) {
        std::string text;
        for (std::size_t i = 0; i < granules; ++i) text += std::string(granule, static_cast<char>('a' + i));
        writeFileAtomically(path, text);
        configuration.arenaBytes = configuration.granuleBytes * arenaGranules;
        pipeline = std::make_unique<ReadPipeline>(configuration);
        file = files.file(*pipeline, path);
    }
    // Shut down while every member is still alive. Members then go in reverse order of
    // declaration, so the folder outlives the pipeline that reads from it.
    ~GranuleFileRig() { pipeline->shutdown("the test ended"); }
    // Submits a read of exactly one granule, so the first byte that lands tells which read it was:
    // read 2 starts at 2 * granule and brings 'c'.
    ReadTicket read(std::size_t index) {
        return pipeline->submit(ReadRequest{file, index * granule, granule, 0, ReadKind::dense, false});
    }

    TemporaryFolder folder;
    ReadPipelineConfiguration configuration = [] {
        ReadPipelineConfiguration c;
        c.readAheadBytes = 0;
        c.engine = ReadEngine::threads;
        return c;
    }();
    // Taken from the configuration, so it must stay declared after it; likewise the path after the
    // folder.
    const std::uint64_t granule = static_cast<std::uint64_t>(configuration.granuleBytes);
    const std::size_t granuleCount;
    const std::string path = folder.file("granules.bin");
    std::unique_ptr<ReadPipeline> pipeline;
    ModelReadFiles files{ModelFileAccess::defaultAccess()};
    ReadFileId file{};
};

// Each case hands over the tickets of the first `started` reads, submitted here, and leaves
// readInWindow to submit the rest through the callback.
TEST(WindowedReads, ReadsComeInOrderWithTheWindowKeptFullAndNeverExceeded) {
    struct Case {
        std::size_t window;
        std::size_t started;
    };
    // A window of 0 is one; a window wider than the reads holds them all.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{1, 1}, Case{3, 0}, Case{3, 2}, Case{3, 3}, Case{10, 0}}) {
        SCOPED_TRACE("window " + std::to_string(c.window) + ", started " + std::to_string(c.started));
        // Eight granules hold the whole file of six, so the arena never limits the reads and the
        // peak checked below comes from the window alone.
        GranuleFileRig rig(8);
        const std::size_t window = std::max<std::size_t>(c.window, 1);
        std::vector<ReadTicket> started;
        for (std::size_t i = 0; i < c.started; ++i) started.push_back(rig.read(i));
        // Counts every read submitted so far, the started ones included, so it is also the index
        // the next submission must have.
        std::size_t submitted = c.started;
        std::string seen;
        readInWindow(
            rig.granuleCount, c.window, std::move(started),
            [&](std::size_t read) {
                EXPECT_EQ(read, submitted) << "a read submitted out of order or twice";
                ++submitted;
                return rig.read(read);
            },
            [&](std::size_t read, std::span<std::byte> bytes) {
                EXPECT_EQ(read, seen.size());
                // Fatal, because bytes[0] is read next; it leaves only this callback, not the
                // test.
                ASSERT_EQ(bytes.size(), rig.granule);
                seen += static_cast<char>(bytes[0]);
                // With a window of 3, read 0 is used with reads 0 to 2 submitted, and read 4 with
                // min(6, 4 + 3) = 6, since no reads remain to fill the window. A smaller count
                // means the window was not kept full, a larger one that it was exceeded.
                EXPECT_EQ(submitted, std::min(rig.granuleCount, read + window))
                    << "the reads in the pipeline while read " << read << " is used";
            });
        EXPECT_EQ(seen, "abcdef");
        const ReadPipelineCounters counters = rig.pipeline->counters();
        EXPECT_EQ(counters.requests(), rig.granuleCount);
        // The submission count alone can't show that used reads were let go; the peak of held
        // bytes does. A window of 10 is bounded by the six reads there are.
        EXPECT_LE(counters.peakHeldBytes, static_cast<std::int64_t>(std::min(window, rig.granuleCount) * rig.granule));
        EXPECT_EQ(counters.heldBytes, 0);
    }
}

TEST(WindowedReads, AFailedReadInTheWindowEndsTheReadsAtIt) {
    // The file is cut to three and a half granules below, so reads 0 to 2 are whole and read 3
    // gets half its bytes. With a window of 2, read 3 is already submitted while read 2 is used,
    // yet its failure must not keep read 2 from being handed on.
    GranuleFileRig rig(8);
    // The file lost its last granules after it was registered: read 3 lands short.
    ASSERT_EQ(::truncate(rig.path.c_str(), static_cast<off_t>(3 * rig.granule + rig.granule / 2)), 0);
    std::string seen;
    EXPECT_THROW(readInWindow(
                     rig.granuleCount, 2, {}, [&](std::size_t read) { return rig.read(read); },
                     [&](std::size_t, std::span<std::byte> bytes) { seen += static_cast<char>(bytes[0]); }),
                 ReadPipelineError);
    EXPECT_EQ(seen, "abc");
}

TEST(WindowedReads, GroupsAreLetGoBeforeTheNextIsSubmitted) {
    // An arena of two granules holds one group of two reads at a time.
    GranuleFileRig rig(2);
    std::vector<std::string> seen;
    readInGroups(
        3,
        [&](std::size_t group) {
            // Nothing may be held here: the arena has room for just one group, so a group still
            // held would leave no space for this one's reads.
            EXPECT_EQ(rig.pipeline->counters().heldBytes, 0) << "group " << group << " submitted over a held group";
            // The two reads are submitted in reverse file order on purpose. Group 0 must then show
            // "ba", which proves the spans follow the order of the returned tickets and not the
            // offsets.
            return std::vector<ReadTicket>{rig.read(2 * group + 1), rig.read(2 * group)};
        },
        [&](std::size_t group, const std::vector<std::span<std::byte>>& reads) {
            EXPECT_EQ(group, seen.size());
            std::string text;
            for (const std::span<std::byte> bytes : reads) {
                EXPECT_EQ(bytes.size(), rig.granule);
                text += static_cast<char>(bytes[0]);
            }
            seen.push_back(text);
        });
    EXPECT_EQ(seen, (std::vector<std::string>{"ba", "dc", "fe"}));
    EXPECT_EQ(rig.pipeline->counters().heldBytes, 0);
}

// Group 1 of three fails, by its read or by its use. Either way group 0 has been used and group 2
// must never be submitted.
TEST(WindowedReads, AFailingGroupEndsTheGroupsAtIt) {
    struct Case {
        const char* name;
        bool readFails;  // else the use of group 1 throws
    };
    for (const Case c : {Case{"a short read", true}, Case{"a use that throws", false}}) {
        SCOPED_TRACE(c.name);
        GranuleFileRig rig(2);
        if (c.readFails) {
            // Three granules remain, so group 0 (reads 0 and 1) is whole, while in group 1 read 2
            // is whole and read 3 starts at the new end of the file.
            ASSERT_EQ(::truncate(rig.path.c_str(), static_cast<off_t>(3 * rig.granule)), 0);
        }
        std::vector<std::size_t> submitted;
        std::vector<std::size_t> used;
        const auto run = [&] {
            readInGroups(
                3,
                [&](std::size_t group) {
                    submitted.push_back(group);
                    return std::vector<ReadTicket>{rig.read(2 * group), rig.read(2 * group + 1)};
                },
                [&](std::size_t group, const std::vector<std::span<std::byte>>&) {
                    // Thrown before the group is recorded, so `used` stays {0} in both cases.
                    if (group == 1) throw std::runtime_error("a refused group");
                    used.push_back(group);
                });
        };
        if (c.readFails) {
            EXPECT_THROW(run(), ReadPipelineError);
        } else {
            EXPECT_THROW(run(), std::runtime_error);
        }
        EXPECT_EQ(submitted, (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(used, (std::vector<std::size_t>{0}));
    }
}

}  // namespace
}  // namespace corvane
