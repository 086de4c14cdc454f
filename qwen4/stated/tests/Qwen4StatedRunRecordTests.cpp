/*
 * Pins the stored form of a run record: its set of keys, its file names, its text style, and which
 * values are refused on reading. Two builders feed the tests, one leaving the record's optional
 * fields absent and one filling them, so presence and absence are both covered. The tests that
 * touch the disk work in a temporary folder of their own and share only constant key sets, so they
 * can run in any order.
 */
#include "qwen4/stated/Qwen4StatedRunRecord.hpp"

#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane::Qwen4StatedRun {
namespace {

// Makes a turn whose ids count up from 10, so makeTurn(3) holds 10, 11, 12. The file name depends
// on the number of ids, on passTokens and on whether forced ids are present, which are the three
// things a caller chooses here.
Qwen4Conversation::Turn makeTurn(std::int64_t generated, std::optional<std::int64_t> passTokens = std::nullopt,
                                 bool forced = false) {
    Qwen4Conversation::Turn turn;
    turn.passTokens = passTokens;
    for (std::int64_t i = 0; i < generated; ++i) turn.generatedTokenIDs.push_back(10 + i);
    // The forced ids equal the generated ones, as in a turn where each forced id was taken.
    if (forced) turn.forcedTokenIDs = turn.generatedTokenIDs;
    turn.finishReason = forced ? "forced" : "length";
    turn.stopRule = forced ? Qwen4StopRule::forced : Qwen4StopRule::fixedLength;
    return turn;
}

// A record with no optional value.
Record bareRecord() {
    Record record;
    record.codeRevision = "abc123";
    record.containerPath = "/models/qwen4";
    record.layout = "mlx-vlm";
    record.normWeightConvention = "folded";
    record.routerArithmetic = "softmax-then-top-k";
    record.qsaTieRule = "lower";
    // This rung is spelled "layer-dense" in the JSON and in the file names expected below.
    record.rung = Qwen4MemoryRung::layerDense;
    record.activationDType = "float32";
    record.device = "gpu";
    record.promptTokenIDs = {1, 2, 3};
    record.generatedTokenIDs = {10, 11};
    record.stopTokenIDs = {7};
    record.finishReason = "length";
    record.logProbabilityDType = "float32";
    record.logProbabilityRule = Qwen4StepScore::logProbabilityRule;
    // Two ids, 10 and 11, the same as generatedTokenIDs above, so the record and its only turn
    // agree.
    record.turns = {makeTurn(2)};
    return record;
}

// Every optional value present, nested turns and step scores included.
Record fullRecord() {
    Record record = bareRecord();
    // A device other than the GPU makes this record's file name differ from the bare one's, so
    // both can be written to one folder.
    record.device = "cpu";
    record.forcedTokenIDs = std::vector<std::int64_t>{10, 11};
    record.expectedTokenIDs = std::vector<std::int64_t>{10, 11};
    record.matchesExpected = true;
    Qwen4StepScore step;
    step.index = 0;
    step.token = 10;
    step.top1 = 10;
    step.top2 = 4;
    step.top1LogProbability = -0.25;
    step.forcedTokenID = 10;
    step.forcedRank = 1;
    record.steps = {step};
    record.top1EqualsForcedSteps = 1;
    record.openSeconds = 0.5;
    record.decodeSeconds = {0.125, 0.25};
    // Six different values, reversed in the next line, so that two counters swapped in encoding or
    // decoding would break the equality check.
    record.prefillReads = Reads{1, 2, 3, 4, 5, 6};
    record.decodeReadsPerToken = Reads{6, 5, 4, 3, 2, 1};
    Qwen4Conversation::Turn turn = makeTurn(2, 1, true);
    turn.steps = {step};
    turn.setExpectedTokenIDs(std::vector<std::int64_t>{10, 11});
    // The second turn has no forced or expected ids, so the list holds a turn with those optional
    // values beside one without them.
    record.turns = {turn, makeTurn(3, 1)};
    record.allTurnsMatchExpected = true;
    record.expertTilesRead = {{"prefill", 8}, {"decode", 3}};
    record.expertTileHits = {{"prefill", 1}, {"decode", 0}};
    record.peakFootprintBytes = 1000;
    // Equal to the peak above: a peak that just reaches the plan goes with peakWithinPlan being
    // true.
    record.planRequiredBytes = 1000;
    record.peakWithinPlan = true;
    record.expertQueueDepth = 4;
    record.turnWallSeconds = std::vector<double>{0.75, 1.5};
    Qwen4DecodeProfile::Summary profile;
    profile.mode = Qwen4ProfileMode::forced;
    profile.tokens = 2;
    record.decodeProfile = profile;
    record.streamReadAhead = Qwen4StreamReadAhead{1, 2, 3, 4, 5, 0.5, 0.25};
    return record;
}

// Collects top-level keys only; keys inside the plan, turns or steps are not looked at.
std::set<std::string> keysOf(const nlohmann::json& json) {
    std::set<std::string> keys;
    for (const auto& item : json.items()) keys.insert(item.key());
    return keys;
}

// These must match the std::optional members of Record. A new optional field belongs both here and
// in the full list below; left out here, the bare-record test would expect it to be present.
const std::set<std::string> optionalKeys{"forcedTokenIDs",        "expectedTokenIDs",      "matchesExpected",
                                         "allTurnsMatchExpected", "peakFootprintBytes",    "peakWithinPlan",
                                         "expertQueueDepth",      "top1EqualsForcedSteps", "turnWallSeconds",
                                         "decodeProfile",         "streamReadAhead"};

// Written out by hand rather than taken from the encoder's table, so that renaming or dropping a
// key there fails a test instead of silently changing the stored form.
const std::set<std::string> goldenKeys{"codeRevision",
                                       "containerPath",
                                       "sourceRepository",
                                       "sourceRevision",
                                       "layout",
                                       "normWeightConvention",
                                       "hyperConnectionDownIncludesInject",
                                       "routerArithmetic",
                                       "qsaTieRule",
                                       "rung",
                                       "plan",
                                       "prefillPasses",
                                       "activationDType",
                                       "verifiesTileDigests",
                                       "expertPoolSlots",
                                       "device",
                                       "promptTokenIDs",
                                       "generatedTokenIDs",
                                       "forcedTokenIDs",
                                       "expectedTokenIDs",
                                       "matchesExpected",
                                       "stopsAtEndOfSequence",
                                       "stopRule",
                                       "stopTokenIDs",
                                       "finishReason",
                                       "logProbabilityDType",
                                       "logProbabilityRule",
                                       "steps",
                                       "top1EqualsForcedSteps",
                                       "openSeconds",
                                       "prefillSeconds",
                                       "decodeSeconds",
                                       "prefillReads",
                                       "decodeReadsPerToken",
                                       "turns",
                                       "conversationPositions",
                                       "allTurnsMatchExpected",
                                       "expertTilesRead",
                                       "expertTileHits",
                                       "residentLayerDenseBytes",
                                       "residentFinalMixerBytes",
                                       "residentHeadBytes",
                                       "residentExpertBytes",
                                       "stateBytes",
                                       "peakFootprintBytes",
                                       "mlxPeakBytes",
                                       "planRequiredBytes",
                                       "peakWithinPlan",
                                       "expertQueueDepth",
                                       "turnWallSeconds",
                                       "decodeProfile",
                                       "streamReadAhead"};

TEST(Qwen4StatedRunRecord, FullRecordHasEveryKey) {
    // Guards the list itself: a set drops duplicates, so a key typed twice would show up as a
    // smaller size. A wrong size ends the test here.
    ASSERT_EQ(goldenKeys.size(), 52u);
    // Comparing whole sets catches a missing key and an unexpected one alike.
    EXPECT_EQ(keysOf(nlohmann::json(fullRecord())), goldenKeys);
}

// With 11 of the 52 keys optional, the bare record must show exactly the other 41.
TEST(Qwen4StatedRunRecord, BareRecordLeavesOutOptionalKeysAndHasEmptyTileMaps) {
    const nlohmann::json json = bareRecord();
    std::set<std::string> expected;
    for (const auto& key : goldenKeys)
        if (!optionalKeys.contains(key)) expected.insert(key);
    EXPECT_EQ(keysOf(json), expected);
    // An empty map must still be written as {}, not left out or written as null, because reading
    // requires the key.
    EXPECT_EQ(json.at("expertTilesRead"), nlohmann::json::object());
    EXPECT_EQ(json.at("expertTileHits"), nlohmann::json::object());
    EXPECT_EQ(json.at("rung"), "layer-dense");
}

// Each row changes one bare record and gives the full name expected, so the order of the parts is
// checked along with their presence.
TEST(Qwen4StatedRunRecord, FileNames) {
    struct Case {
        const char* name;
        Record record;
        const char* fileName;
    };
    // Starts from a fresh bare record each time, so no change leaks from one row to the next.
    const auto with = [](auto change) {
        Record record = bareRecord();
        change(record);
        return record;
    };
    const std::vector<Case> cases{
        {"gpu, one turn", with([](Record& r) { r.turns = {makeTurn(8)}; }), "qwen4-mlx-vlm-layer-dense-8tok.json"},
        {"cpu, one turn", with([](Record& r) {
             r.device = "cpu";
             r.turns = {makeTurn(8)};
         }),
         "qwen4-mlx-vlm-layer-dense-cpu-8tok.json"},
        {"cpu forced stepwise chat", with([](Record& r) {
             // Only the second turn has passTokens of 1, and that alone brings "-stepwise". Both
             // turns are forced, yet "-forced" appears once.
             r.device = "cpu";
             r.turns = {makeTurn(8, std::nullopt, true), makeTurn(16, 1, true)};
         }),
         "qwen4-mlx-vlm-layer-dense-cpu-forced-chat-stepwise-8tok-16tok.json"},
        {"only the first turn stepwise", with([](Record& r) {
             // passTokens of 1 on the first turn does not count, and 4 on the second is not 1, so
             // the name stops at "-chat".
             r.turns = {makeTurn(2, 1), makeTurn(3, 4)};
         }),
         "qwen4-mlx-vlm-layer-dense-chat-2tok-3tok.json"},
        {"forced on a later turn only", with([](Record& r) {
             // The first turn is free and the second forced, which shows that the search for
             // forced ids covers later turns too.
             r.turns = {makeTurn(2), makeTurn(3, std::nullopt, true)};
         }),
         "qwen4-mlx-vlm-layer-dense-forced-chat-2tok-3tok.json"},
        {"profile", with([](Record& r) {
             // The turns are left as the bare record has them, hence "-2tok" at the end.
             r.layout = "mlx-lm";
             r.rung = Qwen4MemoryRung::everything;
             Qwen4DecodeProfile::Summary profile;
             profile.mode = Qwen4ProfileMode::timed;
             r.decodeProfile = profile;
         }),
         "qwen4-mlx-lm-everything-profile-timed-2tok.json"},
        {"no turns", with([](Record& r) {
             // With no turns the count falls back to the record's generated ids, five of them
             // here.
             r.turns.clear();
             r.generatedTokenIDs = {1, 2, 3, 4, 5};
             r.rung = Qwen4MemoryRung::floor;
         }),
         "qwen4-mlx-vlm-floor-5tok.json"},
    };
    // The row's name is printed on a mismatch, since the line number is the same for all rows.
    for (const auto& c : cases) EXPECT_EQ(c.record.fileName(), c.fileName) << c.name;
}

TEST(Qwen4StatedRunRecord, WrittenRecordDecodesEqual) {
    TemporaryFolder folder;
    for (const Record& record : {bareRecord(), fullRecord()}) {
        // Neither "a" nor "b" exists on the first pass, so the missing parents must be created; on
        // the second pass the folder is already there and must be accepted.
        const std::string directory = folder.path() + "/a/b";
        const std::string path = writeRecord(record, directory);
        EXPECT_EQ(path, directory + "/" + record.fileName());
        const std::string text = readWholeFile(path, testFileCap);
        const Record decoded = decodeRecordText(text);
        // The nested parts are compared before the whole, so a failure points to the part that was
        // lost; the last comparison covers every field.
        EXPECT_EQ(decoded.turns, record.turns);
        EXPECT_EQ(decoded.steps, record.steps);
        EXPECT_EQ(decoded.plan, record.plan);
        EXPECT_EQ(decoded, record);
        // Writing again replaces the file.
        EXPECT_EQ(writeRecord(record, directory), path);
    }
}

TEST(Qwen4StatedRunRecord, TextIsPrettySortedWithEscapedSlashes) {
    const std::string text = recordText(bareRecord());
    // In the text each slash has one backslash before it; the doubled backslashes are only the C++
    // spelling.
    EXPECT_NE(text.find("\"containerPath\": \"\\/models\\/qwen4\""), std::string::npos) << text;
    // The encoder's table lists codeRevision first and activationDType later, so this order can
    // only come from sorting.
    EXPECT_LT(text.find("\"activationDType\""), text.find("\"codeRevision\""));
    // A line break followed by two spaces and a quote shows the indented style; compact text would
    // have none.
    EXPECT_NE(text.find("\n  \""), std::string::npos);
}

TEST(Qwen4StatedRunRecord, NonFiniteNumberFailsTheEncoding) {
    Record record = bareRecord();
    // JSON has no way to write NaN. nlohmann's own dump would put null there, which would lose the
    // fault without a word.
    record.openSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)recordText(record), JSONEncodingError);
    TemporaryFolder folder;
    EXPECT_THROW((void)writeRecord(record, folder.path()), JSONEncodingError);
    // The folder exists before the call, so the missing file shows that encoding failed before
    // anything was written under the record's name.
    EXPECT_FALSE(std::filesystem::exists(folder.file(record.fileName())));
}

TEST(Qwen4StatedRunRecord, MissingRequiredKeyIsRefused) {
    // A sample of kinds: a string, a nested object, a list, a map and a count. The map matters
    // because an empty one must still be present.
    for (const char* key : {"codeRevision", "plan", "turns", "expertTilesRead", "planRequiredBytes"}) {
        nlohmann::json json = bareRecord();
        json.erase(key);
        EXPECT_THROW((void)json.get<Record>(), StrictReadError) << key;
    }
}

// Left to itself, nlohmann converts between number types without complaint: 1.5 read as an integer
// becomes 1, and -1 read as unsigned wraps to a huge value. These rows hold the reader to refusing
// such values, also inside a list or a map, as well as a string for a count and a number for a
// bool.
TEST(Qwen4StatedRunRecord, NegativeAndFractionalNumbersAreRefused) {
    const struct {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"expertPoolSlots", 1.5},    {"conversationPositions", 2.5},         {"promptTokenIDs", {1, 1.5}},
        {"residentHeadBytes", 0.25}, {"expertTilesRead", {{"decode", 1.5}}}, {"peakFootprintBytes", -1},
        {"expertQueueDepth", 2.5},   {"top1EqualsForcedSteps", "1"},         {"verifiesTileDigests", 1},
    };
    for (const auto& c : cases) {
        nlohmann::json json = bareRecord();
        // Replaces the key if it is there and adds it if not, which the optional ones, such as
        // peakFootprintBytes, need because a bare record leaves them out.
        json[c.key] = c.value;
        EXPECT_THROW((void)json.get<Record>(), StrictReadError) << c.key << " = " << c.value.dump();
    }
}

TEST(Qwen4StatedRunRecord, FolderThatCannotBeMadeIsAnError) {
    TemporaryFolder folder;
    // A regular file now stands where the path below needs a folder, so creating the folder fails
    // whatever rights the user has.
    writeFileAtomically(folder.file("plain"), std::string_view("x"));
    EXPECT_ANY_THROW((void)writeRecord(bareRecord(), folder.file("plain") + "/inside"));
}

}  // namespace
}  // namespace corvane::Qwen4StatedRun
