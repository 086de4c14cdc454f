// Hostile files and documents against the bounded file reader and the strict JSON entry: each case
// runs in a forked child under an address-space limit and a watchdog, and names the typed error it
// must end in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationToken.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/testing/HostileOutcome.hpp"
#include "platform/testing/IsolatedCase.hpp"

namespace corvane {
namespace {

// The cap is 1,048,576 bytes, and the cases below test exactly that size and one byte more.
constexpr FileReadCap hostileFileCap{"test file", 1 << 20};
// 256 MiB is far below the 64 GiB sparse files, so a reader that tried to load one whole would run
// out of address space instead of passing slowly.
constexpr std::uint64_t hostileHeadroomBytes = 256ull << 20;
// Bounds a read that blocks, such as opening a FIFO that has no writer, so that it fails its case
// instead of hanging the run.
constexpr std::chrono::seconds hostileWatchdog{20};

// What a read of the path ends in: "read N bytes" or the error kind.
std::string hostileReadOutcome(const std::string& path, const FileReadCap& cap, FinalLink link) {
    // hostileOutcome returns only text, so the size leaves the lambda through this captured
    // variable. It is used only when the outcome is "done", which means the read finished.
    std::size_t size = 0;
    const std::string outcome = hostileOutcome([&] { size = readWholeFile(path, cap, link).size(); });
    return outcome == "done" ? "read " + std::to_string(size) + " bytes" : outcome;
}

// Sets a file's length without writing data, so even 64 GiB takes almost no disk space and reads
// back as zeros. The ASSERT macros need a void function, and a failure returns from this helper
// only, not from the caller.
void hostileSparseFile(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

struct HostileFileCase {
    const char* name;
    // Makes the hostile file in the folder and returns the path to read.
    std::function<std::string(const std::string& folder)> make;
    FileReadCap cap = hostileFileCap;
    FinalLink link = FinalLink::refuse;
    // Either the name of an error kind or "read N bytes", compared as exact text.
    std::string expected;
};

TEST(HostileFile, EveryCaseEndsInItsTypedErrorWithoutBlockingOrUnboundedMemory) {
    const std::vector<HostileFileCase> cases = {
        {"/dev/zero as the file", [](const std::string&) { return std::string("/dev/zero"); }, hostileFileCap,
         FinalLink::follow, "notARegularFile"},
        {"a FIFO with no writer",
         [](const std::string& folder) {
             const std::string path = folder + "/fifo.json";
             // Opening a FIFO for reading normally waits for a writer. None ever comes here, so
             // the reader has to refuse it without waiting.
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return path;
         },
         hostileFileCap, FinalLink::refuse, "notARegularFile"},
        {"a folder", [](const std::string& folder) { return folder; }, hostileFileCap, FinalLink::refuse,
         "notARegularFile"},
        {"a symbolic link to a huge file",
         [](const std::string& folder) {
             hostileSparseFile(folder + "/huge", off_t{64} << 30);
             // The target is relative and resolves against the link's own folder, so no absolute
             // path is needed.
             EXPECT_EQ(::symlink("huge", (folder + "/link").c_str()), 0);
             return folder + "/link";
         },
         hostileFileCap, FinalLink::refuse, "symbolicLink"},
        {"a followed symbolic link to a huge file",
         [](const std::string& folder) {
             // The same layout as the case before, but following is allowed, so it is the size
             // check that has to stop the read.
             hostileSparseFile(folder + "/huge", off_t{64} << 30);
             EXPECT_EQ(::symlink("huge", (folder + "/link").c_str()), 0);
             return folder + "/link";
         },
         hostileFileCap, FinalLink::follow, "tooLarge"},
        {"a file one byte over the cap",
         [](const std::string& folder) {
             // 1,048,577 bytes, the smallest size that must be refused.
             hostileSparseFile(folder + "/over", (1 << 20) + 1);
             return folder + "/over";
         },
         hostileFileCap, FinalLink::refuse, "tooLarge"},
        {"a file exactly at the cap",
         [](const std::string& folder) {
             // The cap is inclusive: a file of exactly 1,048,576 bytes is read whole.
             hostileSparseFile(folder + "/exact", 1 << 20);
             return folder + "/exact";
         },
         hostileFileCap, FinalLink::refuse, "read 1048576 bytes"},
        // fstat gives 0 bytes for a kernel text file: reading until the end finds the real size,
        // as for a file that grows while it is read.
        {"a file growing past its stated size while read",
         [](const std::string&) { return std::string("/proc/self/status"); }, FileReadCap{"status file", 64},
         FinalLink::refuse, "tooLarge"},
        {"an empty file",
         [](const std::string& folder) {
             // Opening the stream is enough to create the file. An empty file is a successful read
             // of 0 bytes, not an error.
             std::ofstream(folder + "/empty").flush();
             return folder + "/empty";
         },
         hostileFileCap, FinalLink::refuse, "read 0 bytes"},
    };
    for (const HostileFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case: two cases both create "huge" and "link", and symlink fails
        // when the name already exists.
        TemporaryFolder folder;
        // The file is made here, before the isolated run, so a failed EXPECT inside make is
        // recorded by the test process itself.
        const std::string path = c.make(folder.path());
        const IsolatedOutcome outcome = runIsolatedCase([&] { return hostileReadOutcome(path, c.cap, c.link); },
                                                        hostileHeadroomBytes, hostileWatchdog);
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_FALSE(outcome.crashed) << outcome.text;
        EXPECT_EQ(outcome.text, c.expected);
    }
}

TEST(HostileFile, RefusalsNameThePathAndTheRule) {
    TemporaryFolder folder;
    const std::string path = folder.path() + "/big";
    // 2000 bytes against a cap of 1000. The subject here is the wording of the error, so small
    // sizes do and no isolation is needed.
    hostileSparseFile(path, 2000);
    try {
        readWholeFile(path, FileReadCap{"configuration file", 1000});
        // ADD_FAILURE records the failure and carries on, so the symbolic link part below still
        // runs.
        ADD_FAILURE() << "a file over its cap was read";
    } catch (const FileError& error) {
        EXPECT_EQ(error, FileError::named(FileError::Kind::tooLarge, path,
                                          "a configuration file may hold at most 1000 bytes"));
        EXPECT_EQ(std::string(error.what()),
                  "the file is too large: '" + path + "' (a configuration file may hold at most 1000 bytes)");
    }
    ASSERT_EQ(::symlink("big", (folder.path() + "/link").c_str()), 0);
    try {
        // No link mode is passed, so this also pins the default, which refuses a final symbolic
        // link. The target is over the cap as well, yet the link is what gets reported.
        readWholeFile(folder.path() + "/link", FileReadCap{"configuration file", 1000});
        ADD_FAILURE() << "a symbolic link was followed";
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), FileError::Kind::symbolicLink);
        // The message must hold the path the caller gave, not the link's target.
        EXPECT_NE(std::string(error.what()).find(folder.path() + "/link"), std::string::npos);
    }
}

TEST(HostileFile, DescriptorsOpenedElsewhereGetTheSameChecks) {
    TemporaryFolder folder;
    const std::string path = folder.path() + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end of a FIFO open at once. Without it this open would wait for a
    // writer and the test would hang before reaching the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    try {
        readWholeDescriptor(fd, path, hostileFileCap);
        ADD_FAILURE() << "a FIFO was read";
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), FileError::Kind::notARegularFile);
    }
    ::close(fd);
}

// What parsing the text ends in: "parsed" or the strict reader's message.
std::string hostileParseOutcome(const std::string& text) {
    try {
        StrictReader::parse(text);
        return "parsed";
    } catch (const StrictReadError& error) {
        // The message is returned as text because the result has to come back from the isolated
        // run in a form the test can compare.
        return error.what();
    } catch (const std::bad_alloc&) {
        // Running into the memory limit becomes an ordinary outcome, which then shows up as a text
        // mismatch instead of an uncaught exception.
        return "bad_alloc";
    }
}

struct HostileDocumentCase {
    const char* name;
    // A function rather than a string, so each large document exists only while its own case runs.
    std::function<std::string()> make;
    std::string expected;
};

TEST(HostileDocument, EveryCaseEndsInItsTypedErrorWithinMemory) {
    // Byte positions in the messages count from 1. In the non-UTF-8 case six bytes come before the
    // bad one, so it is byte 7, and {"a":1} is seven bytes long, so the first trailing NUL is byte
    // 8.
    const std::vector<HostileDocumentCase> cases = {
        {"objects nested 100,000 levels deep",
         [] {
             std::string text;
             // Each level adds five bytes, and the closing braces below match them. The document
             // is well formed, so depth alone is the reason to refuse it.
             for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
             text += "1" + std::string(100'000, '}');
             return text;
         },
         "$: not valid JSON (nested deeper than 512 levels)"},
        {"arrays nested 100,000 levels deep", [] { return std::string(100'000, '[') + std::string(100'000, ']'); },
         "$: not valid JSON (nested deeper than 512 levels)"},
        {"a document full of ignored members",
         [] {
             std::string text = "{";
             for (int i = 0; i < 200'000; ++i) text += "\"ignored" + std::to_string(i) + "\":{},";
             // The last member has no comma after it, which keeps the 200,000 ignored members
             // inside valid JSON. This document must parse within the memory limit.
             return text + "\"kept\":1}";
         },
         "parsed"},
        {"non-UTF-8 text in a string", [] { return std::string("{\"a\":\"\xff\xfe\"}"); },
         "$: not valid JSON (at byte 7)"},
        {"trailing NUL bytes", [] { return std::string("{\"a\":1}") + std::string(4, '\0'); },
         "$: not valid JSON (at byte 8)"},
        {"a number beyond a double", [] { return std::string("[1e999]"); },
         "$: not valid JSON (a number is out of range)"},
    };
    for (const HostileDocumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built before the isolated run, which then only has to parse it.
        const std::string text = c.make();
        const IsolatedOutcome outcome =
            runIsolatedCase([&] { return hostileParseOutcome(text); }, hostileHeadroomBytes, hostileWatchdog);
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_FALSE(outcome.crashed) << outcome.text;
        EXPECT_EQ(outcome.text, c.expected);
    }
}

TEST(HostileDocument, ACancelledParseStops) {
    CancellationToken token;
    // Cancelled before the parse begins, so even a document this short must throw.
    token.cancel();
    EXPECT_THROW(StrictReader::parse("[1,2,3]", token), CancellationError);
    const CancellationToken live;
    EXPECT_EQ(StrictReader::parse("[1,2,3]", live).elements().size(), 3u);

    // Cancelled while it parses a page of four million empty objects: the parse stops early.
    std::string page = "[{}";
    // The page starts with one object and gains 3,999,999 more, about 12 MB of text. The parse has
    // to outlast the 20 ms sleep below, so a much smaller page could finish before the cancel
    // arrives.
    for (int i = 1; i < 4'000'000; ++i) page += ",{}";
    page += "]";
    const CancellationToken midway;
    // The thread holds midway by reference, so it must be joined before the token goes out of
    // scope.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        midway.cancel();
    });
    EXPECT_THROW(StrictReader::parse(page, midway), CancellationError);
    // Destroying a thread that is still joinable ends the process. The check above is an EXPECT,
    // not an ASSERT, so that this line is reached even when it fails.
    canceller.join();
}

TEST(HostileDocument, ExcerptsAreShortAndNeverRenderAWholeRecord) {
    EXPECT_EQ(jsonExcerpt(nlohmann::json::parse(R"({"a": {"b": [1, 2]}, "c": "x"})")), R"({"a":{"b":[1,2]},"c":"x"})");
    EXPECT_EQ(jsonExcerpt(nlohmann::json(-1.5)), "-1.5");
    // The limit counts the opening quote: 1 + 19 = 20 bytes, and the three dots come on top of it.
    EXPECT_EQ(jsonExcerpt(nlohmann::json(std::string(1000, 'x')), 20), "\"" + std::string(19, 'x') + "...");
    EXPECT_EQ(jsonExcerpt(nlohmann::json::array({1234, 5678}), 6), "[1234,...");
    // A cut never splits a UTF-8 character: a quote, 18 ASCII bytes and then a two-byte letter.
    EXPECT_EQ(jsonExcerpt(nlohmann::json(std::string(18, 'x') + "\xc3\xa9" + std::string(10, 'y')), 20),
              "\"" + std::string(18, 'x') + "...");
    // A record nested far deeper than any parse allows is cut, not rendered.
    nlohmann::json deep = 1;
    // Wraps the value from the inside out. Moving it avoids copying the whole nest at each step,
    // which would also recurse through all its levels.
    for (int i = 0; i < 100'000; ++i) deep = nlohmann::json::array({std::move(deep)});
    EXPECT_EQ(jsonExcerpt(deep, 8), "[[[[[[[[...");
    // Unwind the value by hand: its destructor would recurse once per level.
    while (deep.is_array() && !deep.empty()) {
        // Taking the child out first leaves a null in the old array, so the assignment below
        // destroys just one level. The loop ends at the innermost number.
        nlohmann::json inner = std::move(deep[0]);
        deep = std::move(inner);
    }
}

}  // namespace
}  // namespace corvane
