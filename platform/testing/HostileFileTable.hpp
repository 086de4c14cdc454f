// The table of hostile files every whole-file reader is tested against, and the loop that runs
// each case against each reader in a forked child under an address-space limit and a watchdog
// (IsolatedCase), expecting the case's one-word outcome (HostileOutcome).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/HostileOutcome.hpp"
#include "platform/testing/IsolatedCase.hpp"

namespace corvane {

struct HostileFileCase {
    const char* name;
    std::function<void(const std::string& path)> make;  // makes the hostile file at `path`
    std::string expected;                               // hostileOutcome's word
};

// A reader under test: reads the file at `path` inside `folder`.
struct HostileFileReader {
    const char* name;
    std::function<void(const std::string& folder, const std::string& path)> read;
};

inline void writeHostileFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The cases every reader refuses: /dev/zero behind a symbolic link, a FIFO with no writer, a
// folder, a (sparse) file one byte over the reader's cap, and documents nested 100,000 levels
// deep, holding invalid UTF-8 or followed by NUL bytes.
inline std::vector<HostileFileCase> hostileFileCases(std::uint64_t capBytes) {
    return {
        {"/dev/zero behind a symbolic link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "symbolicLink"},
        {"a FIFO with no writer", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "notARegularFile"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "notARegularFile"},
        {"a file one byte over the cap",
         [capBytes](const std::string& path) {
             writeHostileFile(path, "");
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(capBytes + 1)), 0);
         },
         "tooLarge"},
        {"objects nested 100,000 levels deep",
         [](const std::string& path) {
             std::string text;
             for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
             writeHostileFile(path, text + "1" + std::string(100'000, '}'));
         },
         "refused"},
        {"non-UTF-8 text", [](const std::string& path) { writeHostileFile(path, "{\"\xff\": 1}\n"); }, "refused"},
        {"trailing NUL bytes",
         [](const std::string& path) { writeHostileFile(path, std::string("{}") + std::string(16, '\0')); }, "refused"},
    };
}

// Runs every case against every reader, the file named `fileName` in a fresh folder per case.
inline void expectHostileOutcomes(const std::vector<HostileFileCase>& cases, const std::string& fileName,
                                  const std::vector<HostileFileReader>& readers,
                                  std::uint64_t headroomBytes = 256ull << 20,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (const HostileFileCase& c : cases) {
        TemporaryFolder folder;
        const std::string path = folder.path() + "/" + fileName;
        c.make(path);
        for (const HostileFileReader& reader : readers) {
            SCOPED_TRACE(std::string(c.name) + " read by " + reader.name);
            const IsolatedOutcome outcome = runIsolatedCase(
                [&] { return hostileOutcome([&] { reader.read(folder.path(), path); }); }, headroomBytes, timeout);
            EXPECT_TRUE(outcome.finished) << outcome.text;
            EXPECT_FALSE(outcome.crashed) << outcome.text;
            EXPECT_EQ(outcome.text, c.expected);
        }
    }
}

}  // namespace corvane
