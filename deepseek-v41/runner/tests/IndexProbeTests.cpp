// The V4.1 instruments: environment lists, the record and its summary line, the index probe against
// a hand-made reference folder (mapping, counting, refusals), its dumps of chosen rows, and one probe
// per process (checked in child processes).
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41IndexProbe.hpp"
#include "deepseek-v41/runner/tests/ChildProcess.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::int64_t>>;

// Turns a refusal into its message so that tests can compare the exact words. An accepted call
// yields "no refusal", which lets acceptance be checked the same way, and exceptions of other
// types pass through and fail the test.
template <typename F>
std::string configurationRefusal(F&& f) {
    try {
        f();
    } catch (const DeepSeekV41Error& error) {
        return error.message();
    }
    return "no refusal";
}

// An unset list has two readings: with refused set it is not looked at, and otherwise it means the
// function must return no list at all.
struct ListCase {
    const char* name;
    const char* value;
    std::optional<std::vector<std::int64_t>> list;
    bool refused = false;
};

class V41InstrumentList : public testing::TestWithParam<ListCase> {};

TEST_P(V41InstrumentList, ReadsCommaSeparatedIntegers) {
    const ListCase& c = GetParam();
    const DeepSeekV41Environment environment{{"CORVANE_V41_INDEX_PROBE_ROWS", c.value}};
    if (c.refused) {
        // The message repeats the value exactly as it was given, inner spaces included, as in "3,
        // x".
        EXPECT_EQ(configurationRefusal(
                      [&] { (void)integerListFromEnvironment(environment, "CORVANE_V41_INDEX_PROBE_ROWS"); }),
                  std::string("CORVANE_V41_INDEX_PROBE_ROWS=") + c.value + " is not a list of integers");
    } else {
        EXPECT_EQ(integerListFromEnvironment(environment, "CORVANE_V41_INDEX_PROBE_ROWS"), c.list);
    }
}

// Empty pieces are skipped, so "3,,7" gives 3 and 7. A value of blanks alone counts as no list,
// while ",," is a list with nothing in it. The case names become test names, so they have to be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, V41InstrumentList,
                         testing::Values(ListCase{"emptyPieces", "3,,7", std::vector<std::int64_t>{3, 7}},
                                         ListCase{"notANumber", "3, x", std::nullopt, true},
                                         ListCase{"plus", "+7", std::vector<std::int64_t>{7}},
                                         ListCase{"spaced", " 5", std::vector<std::int64_t>{5}},
                                         ListCase{"letters", "abc", std::nullopt, true},
                                         ListCase{"minus", "-2", std::vector<std::int64_t>{-2}},
                                         ListCase{"blank", " \t ", std::nullopt},
                                         ListCase{"separatorsOnly", ",,", std::vector<std::int64_t>{}},
                                         ListCase{"innerSpaces", " 1 , 2 ", std::vector<std::int64_t>{1, 2}}),
                         [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(V41InstrumentRecord, SummaryLineAndPresentKeysOnly) {
    DeepSeekV41InstrumentRecord record;
    record.profile = "timed";
    EXPECT_EQ(record.summaryLine(), "instruments: profile timed");
    record.indexProbe = "/p";
    record.forcedSelections = "/r";
    record.forcedRows = 10;
    // The parts come in a fixed order, whatever order they were set in. The count of differing
    // rows was not set and prints as 0.
    EXPECT_EQ(record.summaryLine(),
              "instruments: Top-K forced from /r (0 of 10 rows differed from the computed one); index probe to /p; "
              "profile timed");
    const nlohmann::json json = record;
    // The differing count that the summary shows as 0 has no key here, because unset fields are
    // left out.
    EXPECT_EQ(json, (nlohmann::json{
                        {"profile", "timed"}, {"indexProbe", "/p"}, {"forcedSelections", "/r"}, {"forcedRows", 10}}));
    EXPECT_EQ(json.get<DeepSeekV41InstrumentRecord>(), record);
}

// A reference of two passes: pass-000 at position 0 and pass-001 at position 4; block 2 of pass-001
// has offset 10 and two rows.
fs::path handMadeReference(const std::string& tag) {
    // The tag and the process id keep the folders of different tests and test processes apart, and
    // each test deletes its own at the end.
    const fs::path folder = fs::temp_directory_path() / ("v41-reference-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const auto pass = [&](const std::string& name, std::int64_t start, const nlohmann::json& blocks) {
        fs::create_directories(folder / name);
        std::ofstream(folder / name / "pass.json") << nlohmann::json{{"start_position", start}}.dump();
        std::ofstream(folder / name / "index.json") << nlohmann::json{{"blocks", blocks}}.dump();
    };
    pass("pass-000", 0, {{"2", {{"offset", 0}, {"indices", {{0, -1}}}}}});
    // Block 3 has an offset but no indices, which the refusal test uses as a block without a
    // selection.
    pass("pass-001", 4, {{"2", {{"offset", 10}, {"indices", {{15, -1}, {11, 10}}}}}, {"3", {{"offset", 0}}}});
    // A folder without a pass.json, which the probe has to pass over when it lists the passes.
    fs::create_directories(folder / "notes");
    return folder;
}

TEST(V41IndexProbe, MapsTheReferenceNumberingOntoThePassAndCountsDifferingRows) {
    const fs::path reference = handMadeReference("map");
    // The arguments are the output folder, the chosen blocks, the chosen rows and the reference.
    // With only the last one given, the probe forces selections and writes nothing.
    DeepSeekV41IndexProbe probe(std::nullopt, std::nullopt, {}, reference);
    EXPECT_EQ(probe.referencePasses(), (std::map<std::int64_t, std::string>{{0, "pass-000"}, {4, "pass-001"}}));
    // Each index moves from the reference's offset of 10 to this pass's offset of 4: 15 becomes 9,
    // 11 becomes 5 and 10 becomes 4, while -1 is kept as it is.
    const auto forced = probe.forcedSelection(2, 4, 2, 4, Rows{{-1, 9}, {5, 7}});
    EXPECT_EQ(forced, (Rows{{9, -1}, {5, 4}}));
    EXPECT_EQ(probe.forcedRows(), 2);
    // Rows are compared as sets: {-1, 9} holds the same entries as the forced {9, -1}, while {5,
    // 7} differs from {5, 4}.
    EXPECT_EQ(probe.forcedRowsDiffering(), 1) << "the first row equals the computed one up to order";
    DeepSeekV41InstrumentRecord record;
    // Only what the probe really did is filled in, so without an output folder indexProbe stays
    // unset.
    probe.record(record);
    EXPECT_EQ(record.forcedSelections, reference.string());
    EXPECT_EQ(record.forcedRows, 2);
    EXPECT_FALSE(record.indexProbe.has_value());
    fs::remove_all(reference);
}

TEST(V41IndexProbe, RefusesWhatTheReferenceCannotForce) {
    const fs::path reference = handMadeReference("refuse");
    DeepSeekV41IndexProbe probe(std::nullopt, std::nullopt, {}, reference);
    EXPECT_EQ(configurationRefusal([&] { (void)probe.forcedSelection(2, 9, 1, 0, Rows{{0}}); }),
              "CORVANE_V41_FORCE_SELECTIONS: the reference has no pass starting at 9");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)probe.forcedSelection(3, 4, 2, 0, Rows{{0}, {0}});
              }),
              "CORVANE_V41_FORCE_SELECTIONS: pass-001 has no selection of block 3");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)probe.forcedSelection(2, 4, 3, 4, Rows{{0}, {0}, {0}});
              }),
              "CORVANE_V41_FORCE_SELECTIONS: pass-001 block 2 has 2 rows for a pass of 3");
    // The control case: pass-000 has one row at offset 0, so its indices carry over unchanged. A
    // forced row that differs from the computed one is no reason to refuse.
    EXPECT_EQ(configurationRefusal([&] { (void)probe.forcedSelection(2, 0, 1, 0, Rows{{0, 0}}); }), "no refusal");
    fs::remove_all(reference);
    const fs::path low = handMadeReference("low");
    // Opening the file again truncates it, so this index replaces the one written before. Index 9
    // lies below the offset of 10 and would map to 9 - 10 + 0 = -1, the same value that passes
    // through as an entry of its own, so it has to be refused and not forced.
    std::ofstream(low / "pass-001" / "index.json")
        << nlohmann::json{{"blocks", {{"2", {{"offset", 10}, {"indices", {{9, -1}, {10, 11}}}}}}}}.dump();
    DeepSeekV41IndexProbe below(std::nullopt, std::nullopt, {}, low);
    EXPECT_EQ(configurationRefusal([&] {
                  (void)below.forcedSelection(2, 4, 2, 0, Rows{{0, 0}, {0, 0}});
              }),
              "CORVANE_V41_FORCE_SELECTIONS: pass-001 block 2 row 0 maps index 9 outside the available keys of this "
              "pass");
    fs::remove_all(low);
}

TEST(V41IndexProbe, APassWithoutAStartPositionOrBlocksIsRefused) {
    const fs::path reference = handMadeReference("bad");
    // The probe is still constructed over this index; the refusal comes only when a selection of
    // that pass is asked for.
    std::ofstream(reference / "pass-001" / "index.json") << R"({"other": 1})";
    DeepSeekV41IndexProbe probe(std::nullopt, std::nullopt, {}, reference);
    EXPECT_EQ(configurationRefusal([&] {
                  (void)probe.forcedSelection(2, 4, 2, 0, Rows{{0}, {0}});
              }),
              "pass-001/index.json has no blocks");
    // Here the constructor itself refuses, since it needs the start positions to list the passes.
    // A number in quotes does not count as one.
    std::ofstream(reference / "pass-000" / "pass.json") << R"({"start_position": "0"})";
    EXPECT_EQ(configurationRefusal([&] { DeepSeekV41IndexProbe(std::nullopt, std::nullopt, {}, reference); }),
              "pass-000/pass.json has no start_position");
    fs::remove_all(reference);
}

// The values are given by position, so their order must follow the members of the struct. Row 1 is
// the one the dump test reads: scores 4, 5, 6, only key 1 allowed by the mask, and selection {6,
// -1}.
DeepSeekV41IndexObservation observation(std::int64_t block, std::int64_t start) {
    // Two tokens, hidden 4, two heads of 2, three keys.
    return DeepSeekV41IndexObservation{block,
                                       start,
                                       2,
                                       4,
                                       4,
                                       tensor::array({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f}, {2, 4}),
                                       tensor::array({1.f, 0.f, 0.f, 1.f}, {2, 2}),
                                       tensor::array({1.f, 0.f, 0.f, 1.f, 1.f, 1.f, 0.f, 0.f}, {2, 2, 2}),
                                       tensor::array({1.f, 0.f, 0.f, 1.f, 1.f, 1.f}, {3, 2}),
                                       tensor::array({0.5f, 0.f, 0.f, 0.f, 0.f, 0.5f, 0.f, 0.f}, {2, 4}),
                                       2,
                                       {{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}},
                                       std::vector<std::vector<bool>>{{true, false, true}, {false, true, false}},
                                       {{4, 5}, {6, -1}}};
}

// The observed pass starts at 128 and has two tokens, so position 129 is its row 1. The file sizes
// are counts of 4-byte floats, which catches a dump of the whole tensor where one row is wanted.
TEST(V41IndexProbe, WritesOnlyTheChosenRowsOfTheChosenBlocks) {
    const fs::path folder = fs::temp_directory_path() / ("v41-probe-out-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    DeepSeekV41IndexProbe probe(folder, std::set<std::int64_t>{5}, {129}, std::nullopt);
    probe.observe(observation(4, 128));  // another block: nothing
    probe.observe(observation(5, 128));
    probe.observe(observation(5, 130));  // next pass: rows 130, 131 not chosen
    // Three observations cover two start positions, 128 and 130, so the index has moved on once,
    // even though the second pass had nothing to write.
    EXPECT_EQ(probe.passIndex(), 1);
    EXPECT_FALSE(probe.forcedSelection(5, 130, 2, 4, Rows{{4}, {5}}).has_value()) << "no reference, no forcing";
    const fs::path row = folder / "pass-000" / "b05-p129";
    EXPECT_TRUE(fs::exists(folder / "pass-000" / "b05-keys.f32"));
    // The keys belong to the block and not to a row, so they lie beside the row folders: three
    // keys of two floats each, 24 bytes.
    EXPECT_EQ(fs::file_size(folder / "pass-000" / "b05-keys.f32"), 6u * 4);
    EXPECT_FALSE(fs::exists(folder / "pass-000" / "b05-p128"));
    EXPECT_FALSE(fs::exists(folder / "pass-001"));
    EXPECT_FALSE(fs::exists(folder / "pass-000" / "b04-keys.f32"));
    EXPECT_EQ(fs::file_size(row / "x.f32"), 4u * 4);
    EXPECT_EQ(fs::file_size(row / "q.f32"), 4u * 4);
    EXPECT_EQ(fs::file_size(row / "weights.f32"), 2u * 4);
    // One score for each head and key: 2 x 3 floats.
    EXPECT_EQ(fs::file_size(row / "per-head.f32"), 6u * 4);
    EXPECT_EQ(fs::file_size(row / "score-raw.f32"), 3u * 4);
    std::ifstream scoreFile(row / "score.f32", std::ios::binary);
    float score[3];
    scoreFile.read(reinterpret_cast<char*>(score), sizeof score);
    // Key 1 is the only one the mask allows in row 1, so this is the entry whose score is checked.
    EXPECT_EQ(score[1], 5.f);
    std::ifstream metaFile(row / "meta.json");
    const nlohmann::json meta = nlohmann::json::parse(metaFile);
    EXPECT_EQ(meta["position"], 129);
    EXPECT_EQ(meta["row"], 1);
    EXPECT_EQ(meta["pass"], 0);
    EXPECT_EQ(meta["keys"], 3);
    EXPECT_EQ(meta["heads"], 2);
    // The selection keeps the numbering of the observation, -1 included, while the candidates
    // count from 0 among the three observed keys.
    EXPECT_EQ(meta["selection"], (std::vector<std::int64_t>{6, -1}));
    EXPECT_EQ(meta["candidates"], (std::vector<std::int64_t>{1}));
    fs::remove_all(folder);
}

// The upper limit comes from the keys last observed for the block. The mapping test forces the
// same rows without observing first, and there no such limit is applied.
TEST(V41IndexProbe, ForcedIndicesPastTheObservedKeysAreRefused) {
    const fs::path reference = handMadeReference("past");
    DeepSeekV41IndexProbe probe(std::nullopt, std::nullopt, {}, reference);
    auto wide = observation(2, 4);
    // Only the number of rows matters here: with offset 4 these six keys make 10 available, so the
    // mapped index 9 just fits.
    wide.keys = tensor::array({0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f}, {6, 2});
    probe.observe(wide);  // six keys after offset 4: the largest index is 9
    EXPECT_EQ(probe.forcedSelection(2, 4, 2, 4, Rows{{0, 0}, {0, 0}}), (Rows{{9, -1}, {5, 4}}));
    probe.observe(observation(2, 4));  // three keys: index 15 maps past them
    // The later observation replaces the earlier one: 4 + 3 = 7 keys are available, and 15 - 10 +
    // 4 = 9 lies past them. The message names the reference's own index, 15, not the mapped one.
    EXPECT_EQ(configurationRefusal([&] {
                  (void)probe.forcedSelection(2, 4, 2, 4, Rows{{0, 0}, {0, 0}});
              }),
              "CORVANE_V41_FORCE_SELECTIONS: pass-001 block 2 row 0 maps index 15 outside the 7 keys of this pass");
    fs::remove_all(reference);
}

// The claims object stands for the owner, and it gives out at most one probe.
TEST(V41IndexProbe, OneProbePerOwnerAndABadListStillTakesTheClaim) {
    const fs::path folder = fs::temp_directory_path() / ("v41-probe-env-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    {
        DeepSeekV41InstrumentClaims claims;
        // A list of rows alone asks for no probe and does not use up the claim, or the next call
        // on the same claims would come back empty.
        EXPECT_FALSE(instrumentsFromEnvironment(claims, {{"CORVANE_V41_INDEX_PROBE_ROWS", "1"}}));
        // The leading space must be trimmed from the path, since the folder is later looked for
        // without it.
        const DeepSeekV41Environment environment{{"CORVANE_V41_INDEX_PROBE", " " + folder.string()},
                                                 {"CORVANE_V41_INDEX_PROBE_ROWS", "3,,7"}};
        const auto probe = instrumentsFromEnvironment(claims, environment);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->rows(), (std::set<std::int64_t>{3, 7}));
        EXPECT_FALSE(probe->blocks());
        // The folder was deleted at the start of the test, so finding it here shows that making
        // the probe created it.
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_FALSE(instrumentsFromEnvironment(claims, environment));
        // Another owner makes its own probe.
        DeepSeekV41InstrumentClaims other;
        EXPECT_TRUE(instrumentsFromEnvironment(other, environment));
    }
    {
        DeepSeekV41InstrumentClaims claims;
        const DeepSeekV41Environment bad{{"CORVANE_V41_FORCE_SELECTIONS", "/nowhere"},
                                         {"CORVANE_V41_INDEX_PROBE_BLOCKS", "3, x"}};
        // The claim is taken before the lists are read, so it stays used after the throw.
        EXPECT_THROW((void)instrumentsFromEnvironment(claims, bad), DeepSeekV41Error);
        const DeepSeekV41Environment good{{"CORVANE_V41_INDEX_PROBE", folder.string()}};
        // The environment is valid this time, but the failed attempt already spent this owner's
        // claim, so no probe is made.
        EXPECT_FALSE(instrumentsFromEnvironment(claims, good));
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane
