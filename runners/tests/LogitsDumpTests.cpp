/*
 * Checks the logits dump from the choice of its folder to the files it leaves behind. An
 * environment variable, or a direct call to create, yields a dump object or null; each write then
 * leaves a .bin file of raw floats and a .json sidecar with its size, digest and origin. The tests
 * read both files back and compare them with each other. Failures are expected as a single line on
 * standard error and not as exceptions, so stderrOf captures what is printed. Each test that
 * writes uses its own temporary folder.
 */
#include "runners/diagnostics/DeepSeekV4LogitsDump.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

using Environment = std::map<std::string, std::string>;

// A straight ramp, so every position holds a different value: with the default scale, element 0 is
// -3.0, element 2 is -2.5 and element 12 is 0. A count of zero gives an empty vector.
std::vector<float> rampLogits(std::size_t count, float scale = 0.25f) {
    std::vector<float> logits(count);
    for (std::size_t i = 0; i < count; ++i) logits[i] = scale * static_cast<float>(i) - 3.0f;
    return logits;
}

// Goes through the strict path of parsing and conversion, so a malformed sidecar throws and fails
// the calling test.
DeepSeekV4LogitsDump::Sidecar readSidecar(const std::string& path) {
    return nlohmann::json::parse(readWholeFile(path, testFileCap)).get<DeepSeekV4LogitsDump::Sidecar>();
}

// Runs `body` and gives back what it printed on standard error.
template <typename Body>
std::string stderrOf(Body&& body) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured for the whole process and gtest allows one capture at a time, so
    // a body must not call stderrOf itself.
    body();
    return ::testing::internal::GetCapturedStderr();
}

struct EnvironmentCase {
    std::string name;
    // The value of "CORVANE_V4_DUMP_LOGITS" below the temporary folder ("@" stands for the folder);
    // absent leaves the variable out.
    std::optional<std::string> value;
    // The folder the dump writes to, relative to the temporary folder; absent: no dump.
    std::optional<std::string> folder;
    // Standard error begins with this ("" for nothing printed).
    std::string message;
};
// Prints the name alone, which keeps the 70,000-character path of one case out of the test output.
void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

class LogitsDumpEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(LogitsDumpEnvironment, DecidesWhetherThereIsADump) {
    const EnvironmentCase& c = GetParam();
    TemporaryFolder root("corvane-logits-env-");
    // Present in every case, so that some values can point at a file, or below one, where a folder
    // is needed.
    std::ofstream(root.file("blocker")) << "a file in the way";
    // One entry has the "CORVANE_" prefix and one does not: the first has to turn up among the
    // knobs, HOME has to be left out.
    Environment environment{{"CORVANE_OTHER", "x/y"}, {"HOME", "/home/someone"}};
    std::string value;
    if (c.value) {
        value = *c.value;
        if (const auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, root.path());
        environment["CORVANE_V4_DUMP_LOGITS"] = value;
    }
    std::shared_ptr<DeepSeekV4LogitsDump> dump;
    // The dump is made inside the capture, as the message is printed while the folder is being
    // prepared.
    const std::string printed = stderrOf([&] { dump = DeepSeekV4LogitsDump::fromEnvironment(environment); });
    if (c.message.empty()) {
        EXPECT_EQ(printed, "");
    } else {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. What follows the prefix depends on the temporary folder and the system's
        // error text, so it is left open.
        EXPECT_EQ(printed.rfind(c.message, 0), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    if (!c.folder) {
        EXPECT_EQ(dump, nullptr);
        return;
    }
    ASSERT_NE(dump, nullptr);
    // An empty folder name stands for the temporary folder itself, which differs from an absent
    // one, where no dump is expected.
    EXPECT_EQ(dump->directory(), std::filesystem::path(c.folder->empty() ? root.path() : root.file(*c.folder)));
    EXPECT_TRUE(std::filesystem::is_directory(dump->directory()));
    // The knobs hold every "CORVANE_" entry unchanged, the dump's own variable untrimmed.
    EXPECT_EQ(dump->knobs(), (Environment{{"CORVANE_OTHER", "x/y"}, {"CORVANE_V4_DUMP_LOGITS", value}}));
}

// Spaces and tabs are trimmed from both ends but a line break is not, so "@/x\n" makes a folder
// whose name ends in one. A value with nothing left after trimming counts as unset and prints
// nothing. Bytes that are not UTF-8 are kept as they are; in the literal, the "-" also ends the
// hex escape. The name of 70,000 bytes is longer than file systems accept, so it takes the failure
// path.
INSTANTIATE_TEST_SUITE_P(
    Values, LogitsDumpEnvironment,
    ::testing::Values(EnvironmentCase{"Unset", std::nullopt, std::nullopt, ""},
                      EnvironmentCase{"Empty", "", std::nullopt, ""},
                      EnvironmentCase{"SpacesAndTabsOnly", " \t  ", std::nullopt, ""},
                      EnvironmentCase{"TrimmedPathUntrimmedKnob", "  @/dump\t", "dump", ""},
                      EnvironmentCase{"MissingParentsAreMade", "@/a/b/c", "a/b/c", ""},
                      EnvironmentCase{"AnExistingFolder", "@", "", ""},
                      EnvironmentCase{"AFileInTheWay", "@/blocker", std::nullopt, "CORVANE_V4_DUMP_LOGITS=/"},
                      EnvironmentCase{"BelowAFile", "@/blocker/below", std::nullopt, "CORVANE_V4_DUMP_LOGITS=/"},
                      EnvironmentCase{"AHugeName", "@/" + std::string(70'000, 'n'), std::nullopt,
                                      "CORVANE_V4_DUMP_LOGITS=/"},
                      EnvironmentCase{"NotUTF8", "@/\xff\xfe-dump", "\xff\xfe-dump", ""},
                      EnvironmentCase{"ALineBreakIsNotTrimmed", "@/x\n", "x\n", ""}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return info.param.name; });

TEST(DeepSeekV4LogitsDump, AFolderThatCannotBeMadeNamesItsPathAndReason) {
    TemporaryFolder root("corvane-logits-blocked-");
    std::ofstream(root.file("blocker")) << "x";
    const std::string printed = stderrOf(
        [&] { EXPECT_EQ(DeepSeekV4LogitsDump::create("CORVANE_V41_DUMP_LOGITS", root.file("blocker"), {}), nullptr); });
    // The line starts with the variable name handed to create, here a different one from the other
    // tests, which shows that the name is not fixed inside the dump.
    EXPECT_EQ(printed.rfind("CORVANE_V41_DUMP_LOGITS=" + root.file("blocker") + " is not writable: ", 0), 0u)
        << printed;
}

TEST(DeepSeekV4LogitsDump, AThousandLogitsGiveFourThousandBytesAndTheGoldenSidecar) {
    TemporaryFolder root("corvane-logits-golden-");
    // The knob value differs from the real folder on purpose: the sidecar has to copy it from the
    // map. PATH is there to be filtered out.
    const auto dump = DeepSeekV4LogitsDump::create("CORVANE_V4_DUMP_LOGITS", root.path(),
                                                   {{"CORVANE_V4_DUMP_LOGITS", "/tmp/dump"}, {"PATH", "/bin"}});
    ASSERT_NE(dump, nullptr);
    const std::vector<float> logits = rampLogits(1'000);
    dump->writeLogits(17, logits, 42, false);

    const std::string bytes = readWholeFile(root.file("logits-17.bin"), testFileCap);
    // An assertion and not an expectation, because the lines below index into the bytes. 1000
    // floats of 4 bytes make 4000.
    ASSERT_EQ(bytes.size(), 4'000u);
    // Little-endian float32: -3.0 is 0xC0400000.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 0x40);
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]), 0xC0);
    // The digest is taken from the file as read back, so the sidecar is held to what is on disk.
    const std::string digest = hexString(SHA256::digest(std::string_view(bytes)));
    // Compared as text, which fixes the layout as well as the values: keys in alphabetical order,
    // two spaces of indent, slashes escaped and no line break at the end. There is no promptPass
    // key, since writeLogits leaves it out.
    EXPECT_EQ(readWholeFile(root.file("logits-17.json"), testFileCap),
              "{\n"
              "  \"byteCount\": 4000,\n"
              "  \"byteOrder\": \"little\",\n"
              "  \"dtype\": \"float32\",\n"
              "  \"file\": \"logits-17.bin\",\n"
              "  \"isPrefillToken\": false,\n"
              "  \"knobs\": {\n"
              "    \"CORVANE_V4_DUMP_LOGITS\": \"\\/tmp\\/dump\"\n"
              "  },\n"
              "  \"position\": 17,\n"
              "  \"sha256\": \"" +
                  digest +
                  "\",\n"
                  "  \"tokenID\": 42,\n"
                  "  \"vocabSize\": 1000\n"
                  "}");
}

// The stem is the expected file name without its ending: "logits-" or "prompt-" followed by the
// position, so the two kinds do not overwrite each other at the same position.
struct WriteCase {
    std::string name;
    std::int64_t position;
    std::size_t vocabulary;
    bool prompt;
    std::string stem;
};
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class LogitsDumpWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(LogitsDumpWrites, WriteAPairWhoseDigestMatchesTheFile) {
    const WriteCase& c = GetParam();
    TemporaryFolder root("corvane-logits-write-");
    const auto dump = DeepSeekV4LogitsDump::create("CORVANE_V4_DUMP_LOGITS", root.path(), {});
    ASSERT_NE(dump, nullptr);
    const std::vector<float> logits = rampLogits(c.vocabulary);
    if (c.prompt) {
        dump->writePromptLogits(c.position, logits, 7, true);
    } else {
        dump->writeLogits(c.position, logits, 7, false);
    }
    const std::string bytes = readWholeFile(root.file(c.stem + ".bin"), testFileCap);
    const auto sidecar = readSidecar(root.file(c.stem + ".json"));
    EXPECT_EQ(sidecar.file, c.stem + ".bin");
    EXPECT_EQ(sidecar.position, c.position);
    EXPECT_EQ(sidecar.vocabSize, static_cast<std::int64_t>(c.vocabulary));
    EXPECT_EQ(sidecar.byteCount, static_cast<std::int64_t>(bytes.size()));
    // Four bytes for each float: 8 values give 32 bytes, 5 give 20, and an empty vector gives an
    // existing file of size 0.
    EXPECT_EQ(bytes.size(), 4 * c.vocabulary);
    EXPECT_EQ(sidecar.sha256, hexString(SHA256::digest(std::string_view(bytes))));
    EXPECT_EQ(sidecar.isPrefillToken, c.prompt);
    EXPECT_EQ(sidecar.promptPass, c.prompt ? std::optional<bool>(true) : std::nullopt);
    const std::string text = readWholeFile(root.file(c.stem + ".json"), testFileCap);
    // Looks at the raw text because a parsed optional cannot tell a missing key from a null one;
    // for ordinary logits the key must not appear at all.
    EXPECT_EQ(text.find("promptPass") != std::string::npos, c.prompt);
    // The sidecar reads back into the value it was written from.
    EXPECT_EQ(nlohmann::json::parse(text).get<DeepSeekV4LogitsDump::Sidecar>(), sidecar);
}

INSTANTIATE_TEST_SUITE_P(Vectors, LogitsDumpWrites,
                         ::testing::Values(WriteCase{"PositionZero", 0, 8, false, "logits-0"},
                                           WriteCase{"AnEmptyVector", 3, 0, false, "logits-3"},
                                           WriteCase{"APromptPass", 12, 5, true, "prompt-12"}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(DeepSeekV4LogitsDump, AnEmptyVectorHashesNoBytes) {
    TemporaryFolder root("corvane-logits-empty-");
    const auto dump = DeepSeekV4LogitsDump::create("CORVANE_V4_DUMP_LOGITS", root.path(), {});
    dump->writeLogits(0, {}, 1, false);
    // This is the well-known SHA-256 of empty input, so the check does not depend on the hash code
    // that the other tests share with the dump.
    EXPECT_EQ(readSidecar(root.file("logits-0.json")).sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DeepSeekV4LogitsDump, AFailedWriteIsOneLineAndNeverReachesTheCaller) {
    TemporaryFolder root("corvane-logits-fail-");
    // Uses a subfolder so that the test can later remove it and put a file in its place while the
    // dump still holds the path.
    const auto dump = DeepSeekV4LogitsDump::create("CORVANE_V4_DUMP_LOGITS", root.file("dump"), {});
    ASSERT_NE(dump, nullptr);

    // A folder where the sidecar goes: the logits file is written, the sidecar is not.
    std::filesystem::create_directories(root.file("dump/logits-4.json/inside"));
    std::string printed = stderrOf([&] { dump->writeLogits(4, rampLogits(3), 1, false); });
    EXPECT_EQ(printed.rfind("logits dump failed at position 4: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    // The logits go to disk before the sidecar, so a sidecar that fails leaves the .bin file
    // behind.
    EXPECT_TRUE(std::filesystem::is_regular_file(root.file("dump/logits-4.bin")));

    // The folder gone and a file in its place: nothing is written at all.
    std::filesystem::remove_all(root.file("dump"));
    std::ofstream(root.file("dump")) << "x";
    // The same dump object is used again: the earlier failure has not disabled it, and this one is
    // reported with its own position.
    printed = stderrOf([&] { dump->writeLogits(5, rampLogits(3), 1, false); });
    EXPECT_EQ(printed.rfind("logits dump failed at position 5: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
}

TEST(DeepSeekV4LogitsDump, TwoThreadsWritingOnePositionLeaveAMatchingPair) {
    TemporaryFolder root("corvane-logits-race-");
    const auto dump = DeepSeekV4LogitsDump::create("CORVANE_V4_DUMP_LOGITS", root.path(), {});
    ASSERT_NE(dump, nullptr);
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&dump, t] {
            // The threads write different lengths and values, 64 floats with scale 0.5 and 96 with
            // scale 1.5, so a .bin from one next to a sidecar from the other would show in both
            // size and digest.
            const std::vector<float> logits = rampLogits(64 + static_cast<std::size_t>(t) * 32, 0.5f + t);
            for (int i = 0; i < 40; ++i) dump->writeLogits(9, logits, t, false);
        });
    }
    // Both threads have to finish before the files are read; they also use dump by reference, so
    // it must outlive them.
    for (auto& writer : writers) writer.join();
    const std::string bytes = readWholeFile(root.file("logits-9.bin"), testFileCap);
    const auto sidecar = readSidecar(root.file("logits-9.json"));
    EXPECT_EQ(sidecar.sha256, hexString(SHA256::digest(std::string_view(bytes))));
    EXPECT_EQ(sidecar.byteCount, static_cast<std::int64_t>(bytes.size()));
    // Either thread may write last. The token ID is the thread's index, so it tells which length
    // to expect: 64 for 0, 96 for 1.
    EXPECT_EQ(sidecar.vocabSize, sidecar.tokenID == 0 ? 64 : 96);
}

TEST(DeepSeekV4LogitsDump, TheSharedDumpIsMadeOnce) {
    // Compares the pointers themselves, so it holds as well when shared gives null both times.
    EXPECT_EQ(DeepSeekV4LogitsDump::shared(), DeepSeekV4LogitsDump::shared());
}

}  // namespace
}  // namespace corvane
