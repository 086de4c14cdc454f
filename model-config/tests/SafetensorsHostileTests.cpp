// Hostile safetensors files: each case opens the file in a forked child under an address-space
// limit and a watchdog and names the typed error it must end in.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "model-config/safetensors/SafetensorsHeaderScan.hpp"
#include "model-config/tests/SafetensorsTestFiles.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/testing/IsolatedCase.hpp"

namespace corvane {
namespace {

// What opening the file ends in: "opened N tensors" or the error's type and text.
std::string safetensorsHostileOutcome(const std::string& path) {
    // The isolated run hands back text, so every expected ending has to become one string. The
    // type name in front keeps a TinyK3Error apart from a StrictReadError that happens to carry
    // the same words. An exception of any other type is not turned into text here.
    try {
        return "opened " + std::to_string(SafetensorsFile::open(path).tensors().size()) + " tensors";
    } catch (const TinyK3Error& error) {
        return std::string("TinyK3Error: ") + error.what();
    } catch (const StrictReadError& error) {
        return std::string("StrictReadError: ") + error.what();
    } catch (const FileError& error) {
        // The placeholder stands in for the real path, which changes with each temporary folder,
        // so the device, FIFO and folder cases can share one expected text.
        return "FileError: " + FileError::describe(error.reason(), "<path>");
    } catch (const std::bad_alloc&) {
        // Hitting the address-space limit becomes ordinary text too, so such a case fails by
        // showing bad_alloc next to the outcome it should have had.
        return "bad_alloc";
    }
}

// The length prefix is the string's full size, NUL bytes included, which the trailing-NUL case
// relies on. The four zero bytes are the payload for one F32 element, matching the records with
// data_offsets [0, 4].
std::string safetensorsHeaderFile(const std::string& header) {
    return littleEndian64(header.size()) + header + std::string(4, '\0');
}

// A header of `bytes` bytes or a little more whose one tensor record carries a member the reader
// ignores: a list of many small objects, which a parsed document would hold at many times its
// text's size.
std::string ignoredMembersHeader(std::size_t bytes) {
    // One round of the loop adds 14 bytes, so the list passes the requested size by 13 bytes at
    // most. For 48u << 20 that makes about 3.6 million small objects.
    std::string ignored = "[";
    while (ignored.size() < bytes) ignored += R"({"k":[1,2,3]},)";
    // The last round leaves a comma behind, and JSON allows none before a closing bracket, so an
    // empty object ends the list.
    ignored += "{}]";
    return R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4], "ignored": )" + ignored + "}}";
}

struct SafetensorsHostileCase {
    const char* name;
    std::function<std::string(const std::string& folder)> make;  // returns the path to open
    // Compared as a whole with the outcome, so rewording an error message means changing it here
    // as well.
    std::string expected;
};

TEST(SafetensorsHostile, EveryCaseEndsInItsTypedErrorWithinMemory) {
    const std::string notRegular =
        "FileError: not a regular file: '<path>' (a safetensors file must be a regular file)";
    const std::vector<SafetensorsHostileCase> cases = {
        {"a record nested 100,000 levels deep",
         [](const std::string& folder) {
             // The brackets balance, so depth is the only thing to refuse: 100,000 levels against
             // the 512 named in the expected text. A parser that recursed once per level could run
             // out of stack here.
             const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
             writeBytes(folder + "/m", safetensorsHeaderFile(R"({"a": {"x": )" + deep + "}}"));
             return folder + "/m";
         },
         "StrictReadError: $: not valid JSON (nested deeper than 512 levels)"},
        {"a header of 48 MB full of ignored members",
         [](const std::string& folder) {
             // This header is three times the metadata cap of 16777216 bytes and still opens,
             // because members of a tensor record do not count as metadata.
             writeBytes(folder + "/m", safetensorsHeaderFile(ignoredMembersHeader(48u << 20)));
             return folder + "/m";
         },
         "opened 1 tensors"},
        {"metadata over its cap",
         [](const std::string& folder) {
             // The value's length follows the constant, but the expected text spells the cap out
             // as 16777216, so a change to the constant needs a change there.
             const std::string text(SafetensorsHeaderScan::maximumMetadataBytes, 'm');
             writeBytes(folder + "/m", safetensorsHeaderFile(R"({"__metadata__": {"k": ")" + text + "\"}}"));
             return folder + "/m";
         },
         "TinyK3Error: safetensors file is malformed: header metadata exceeds 16777216 bytes"},
        {"/dev/zero", [](const std::string&) { return std::string("/dev/zero"); }, notRegular},
        {"a FIFO with no writer",
         [](const std::string& folder) {
             // A plain blocking open for reading would wait here for a writer that never comes,
             // until the watchdog ends the child.
             EXPECT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
             return folder + "/fifo";
         },
         notRegular},
        {"a folder", [](const std::string& folder) { return folder; }, notRegular},
        {"a symbolic link to a huge empty file",
         [](const std::string& folder) {
             EXPECT_EQ(::truncate((folder + "/huge").c_str(), 0), -1);  // does not exist yet
             writeBytes(folder + "/huge", "");
             // Growing the empty file to 64 GiB writes no data, and the new range reads as zeros.
             // The first eight bytes therefore give a header length of 0, which is refused before
             // the file's size matters.
             EXPECT_EQ(::truncate((folder + "/huge").c_str(), off_t{64} << 30), 0);
             // The relative target resolves against the link's own folder. The expected error is
             // about the header, not the file type, so the link is followed to its regular target.
             EXPECT_EQ(::symlink("huge", (folder + "/link").c_str()), 0);
             return folder + "/link";
         },
         "TinyK3Error: safetensors file is malformed: header length 0 cannot be represented by this process"},
        {"a tensor name that is not UTF-8",
         [](const std::string& folder) {
             // The brace and the quote are bytes 1 and 2, so the invalid byte is the third,
             // counted from one as in the expected text.
             writeBytes(folder + "/m", safetensorsHeaderFile("{\"\xff\": {}}"));
             return folder + "/m";
         },
         "StrictReadError: $: not valid JSON (at byte 3)"},
        {"trailing NUL bytes in the header",
         [](const std::string& folder) {
             // The JSON text is 61 bytes long and the length prefix covers the three NULs after
             // it, so the first of them is byte 62. Explicit string sizes are needed because a
             // literal would end at its first NUL.
             writeBytes(
                 folder + "/m",
                 safetensorsHeaderFile(std::string(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})") +
                                       std::string(3, '\0')));
             return folder + "/m";
         },
         "StrictReadError: $: not valid JSON (at byte 62)"},
    };
    for (const SafetensorsHostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        // The file is made in the test process, before the isolated run, so a failed setup check
        // shows up in this test and the memory used for building the file is not part of opening
        // it.
        const std::string path = c.make(folder.path());
        // Headroom: twice the largest header and the process's own growth; an unbounded parse of
        // the 48 MB header needs several times more.
        const IsolatedOutcome outcome =
            runIsolatedCase([&] { return safetensorsHostileOutcome(path); }, 256ull << 20, std::chrono::seconds(60));
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_FALSE(outcome.crashed) << outcome.text;
        EXPECT_EQ(outcome.text, c.expected);
    }
}

TEST(SafetensorsHostile, MetadataKeepsNestedValuesAsTextAndRepeatedNamesKeepTheLast) {
    TemporaryFolder folder;
    // Names repeat on two levels: inside the first "t" record and between the two records. The
    // last "t" spans all three payload bytes, so a shape of [3] can come from that record alone.
    writeSafetensors(folder.file("m"), R"({
        "__metadata__": {"nested": {"b": [1, 2.5, "x"], "a": null}, "flag": true},
        "t": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1], "shape": [2], "data_offsets": [0, 2]},
        "t": {"dtype": "U8", "shape": [3], "data_offsets": [0, 3]}})",
                     "xyz");
    const SafetensorsFile file = SafetensorsFile::open(folder.file("m"));
    // Nested values come back as compact JSON with sorted keys: "a" precedes "b" although the file
    // has them the other way round.
    EXPECT_EQ(file.metadata(),
              (std::map<std::string, std::string>{{"flag", "true"}, {"nested", R"({"a":null,"b":[1,2.5,"x"]})"}}));
    EXPECT_EQ(file.info("t").shape, std::vector<std::int64_t>{3});
}

TEST(SafetensorsHostile, ElementsThatAreListsOrObjectsAreNotNumbers) {
    TemporaryFolder folder;
    // Flattened, the shape would be 1 x 2 = 2 bytes and would fit both the offsets and the
    // payload, so only the nested list can cause the refusal.
    writeSafetensors(folder.file("m"), R"({"t": {"dtype": "U8", "shape": [1, [2]], "data_offsets": [0, 2]}})", "xy");
    try {
        SafetensorsFile::open(folder.file("m"));
        ADD_FAILURE() << "a nested list passed as a dimension";
    } catch (const TinyK3Error& error) {
        // The index in the message counts from zero: shape[1] is the second entry, the list.
        EXPECT_EQ(error, TinyK3Error::malformedSafetensors(
                             "tensor 't' shape[1] is not a nonnegative integer representable by this process"));
    }
}

}  // namespace
}  // namespace corvane
