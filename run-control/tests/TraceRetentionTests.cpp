/*
 * Checks how stored run traces are classified, rewritten, swept, pruned and looked up, by running
 * the retention functions on real files in temporary folders. A typical test fills a Corpus with
 * chosen names, bytes and modification times, runs one retention step, then compares the names or
 * bytes left behind. Three sample texts (clean, declared and undeclared token ids) are shared by
 * the classification, rewrite and sweep tests, so changing one of them moves expectations in
 * several places. The order tests leave times equal, or set them against the name order, to show
 * which of the two decides.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"
#include "run-control/traces/TraceLineReader.hpp"

namespace corvane {
namespace {

// Dereferenced unchecked during static initialisation, so the text has to be a valid UUID. It
// contains letters on purpose: the orphan and removal tests need upper and lower case spellings
// that differ as file names.
const Uuid kept = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid other = *Uuid::parse("0A0B0C0D-0000-4000-8000-000000000001");
// The digest expected for the id list [1,20,300]. undeclaredTrace holds that same list as its
// prompt ids and its end ids, so one constant serves both rewritten lines.
const std::string retentionDigest = "e821691eea9651a7e9c45e28c923bf06bb1fe663313ae82d8bc9d87d05354139";

// The slash is written escaped, which a rewrite would not preserve: it comes back as a/b.
// Comparing a file with this text byte for byte therefore also shows that it was not rewritten
// needlessly.
const std::string cleanTrace =
    "{\"containsTokenIDs\":false,\"format\":2,\"kind\":\"start\",\"model\":\"a\\/b\"}\n"
    "{\"index\":0,\"kind\":\"token\",\"prefill\":false,\"seconds\":0.5}\n"
    "{\"kind\":\"end\",\"tokenIDsSHA256\":\"x\",\"tokens\":1}\n";
// The start line admits to token ids, so the ids after it are allowed. There is no end line, and
// the trace still counts as readable.
const std::string declaredTrace =
    "{\"containsTokenIDs\":true,\"format\":2,\"kind\":\"start\",\"promptTokenIDs\":[1,20,300]}\n"
    "{\"id\":7,\"index\":0,\"kind\":\"token\",\"prefill\":false,\"seconds\":0.5}\n";
// The start line denies token ids, yet they appear in three forms: a prompt list, a per-token id
// and an end list. The blank line is there to be dropped by a rewrite.
const std::string undeclaredTrace =
    "{\"containsTokenIDs\":false,\"format\":2,\"kind\":\"start\",\"model\":\"a\\/b\",\"promptTokenIDs\":[1,20,300]}\n"
    "\n"
    "{\"id\":7,\"index\":0,\"kind\":\"token\",\"prefill\":false,\"seconds\":0.5}\n"
    "{\"kind\":\"end\",\"tokenIDs\":[1,20,300],\"tokens\":3}\n";

// Builds names in the form RunTraceRecorder::fileName gives. The stamp is not checked, so a test
// can pass "1" and "2" just to get two distinct files.
std::string traceName(const Uuid& conversation, std::string_view stamp = "20260301T093000Z") {
    return conversation.text() + "-" + std::string(stamp) + ".ndjson";
}

// A trace folder built by each test: files with chosen content and modification times.
struct Corpus {
    // Has to stay declared before `folder`, whose initialiser reads root.path(): members are
    // initialised in declaration order.
    TemporaryFolder root{"corvane-retention-"};
    std::string folder = root.path() + "/RunTraces";

    Corpus() { std::filesystem::create_directories(folder); }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    // Replaces a file of the same name. Files added without a time share one modification time, so
    // a test about age has to pass its own values.
    std::string add(const std::string& name, std::string_view content, std::int64_t mtime = 1'700'000'000) const {
        const std::string file = path(name);
        // The stream is a temporary, closed at the end of this statement. A named stream could
        // flush after setTime and put the current time back.
        std::ofstream(file, std::ios::binary) << content;
        setTime(file, mtime);
        return file;
    }
    // Sets access and modification time to the same whole second. It also works on folders, and on
    // a link it would change the link rather than its target.
    static void setTime(const std::string& file, std::int64_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
    }
    // Uses lstat, so a link counts as present even if its target is gone. A stat here could not
    // tell a removed link from a dangling one.
    bool exists(const std::string& name) const {
        struct stat facts {};
        return ::lstat(path(name).c_str(), &facts) == 0;
    }
    std::string read(const std::string& name) const { return readWholeFile(path(name), testFileCap); }
    // Lists everything in the folder, subfolders and non-trace files included. The sorted set
    // makes comparisons independent of listing order.
    std::set<std::string> names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
        return names;
    }
};

// Reads whole seconds, matching what setTime writes. If lstat fails, the zeroed struct yields 0
// next to the failed expectation.
std::int64_t modificationSeconds(const std::string& file) {
    struct stat facts {};
    EXPECT_EQ(::lstat(file.c_str(), &facts), 0);
    return facts.st_mtim.tv_sec;
}

// One trace text with the two answers expected for it. They are separate because a trace can be
// unreadable and still show ids.
struct StateCase {
    std::string name;
    // Content with NUL bytes needs an explicit length: the NulBytes case passes 21 (a 16-byte
    // object, a line feed, three NULs, a line feed), where a plain literal would stop after 17.
    std::string content;
    // Damage outranks the rest: undeclaredTrace followed by a line cut short is unreadable, not
    // undeclared.
    TraceTokenIDState state;
    // True when ids appear without a valid declaration. The sweep test shows what hangs on it: a
    // cut trace with ids is deleted, while one without them is kept.
    bool showsUndeclared;
};

// Found by GoogleTest through argument-dependent lookup, so a failure prints the case name instead
// of the raw content, which may be binary or very long.
void PrintTo(const StateCase& value, std::ostream* out) { *out << value.name; }

class TraceInspectionCases : public ::testing::TestWithParam<StateCase> {};

// Each case gets its own Corpus, so reusing one file name cannot mix contents between cases.
TEST_P(TraceInspectionCases, ClassifiesAndScans) {
    Corpus corpus;
    const auto file = corpus.add(traceName(kept), GetParam().content);
    EXPECT_EQ(RunTraceRecorder::tokenIDState(file), GetParam().state);
    EXPECT_EQ(RunTraceRecorder::showsUndeclaredTokenIDs(file), GetParam().showsUndeclared);
}

// The case names become test names, so they must be unique and alphanumeric. Some rules meet here:
// with several start lines the last decides, and with duplicate keys the last value does, so
// format 7 followed by 2 is clean. Format 3 is unreadable, as is 18446744073709551615, which
// exceeds a signed 64-bit integer, while -1 passes. A line that fails to parse, such as the one
// nested 600 deep, can still show ids through a quoted "id", though the line with bytes that are
// not UTF-8 does not.
INSTANTIATE_TEST_SUITE_P(
    Traces, TraceInspectionCases,
    ::testing::Values(
        StateCase{"Clean", cleanTrace, TraceTokenIDState::clean, false},
        StateCase{"CleanWithoutFinalLineFeed", cleanTrace.substr(0, cleanTrace.size() - 1), TraceTokenIDState::clean,
                  false},
        StateCase{"CleanWithBlankLines", "\n\n" + cleanTrace + "\n\n", TraceTokenIDState::clean, false},
        StateCase{"Declared", declaredTrace, TraceTokenIDState::declared, false},
        StateCase{"Undeclared", undeclaredTrace, TraceTokenIDState::undeclared, true},
        StateCase{"IDKeyWithAnyValue", "{\"kind\":\"start\"}\n{\"tokenIDs\":null}\n", TraceTokenIDState::undeclared,
                  true},
        StateCase{"LaterStartLineDecides", declaredTrace + "{\"containsTokenIDs\":false,\"kind\":\"start\"}\n",
                  TraceTokenIDState::undeclared, true},
        StateCase{"DeclarationMustBeBooleanTrue", "{\"containsTokenIDs\":1,\"kind\":\"start\",\"promptTokenIDs\":[]}\n",
                  TraceTokenIDState::undeclared, true},
        StateCase{"CutShortWithIDs", undeclaredTrace + "{\"id\":8,\"ind", TraceTokenIDState::unreadable, true},
        StateCase{"CutShortWithoutIDs", cleanTrace + "{\"index\":1,\"ki", TraceTokenIDState::unreadable, false},
        StateCase{"CutShortDeclared", declaredTrace + "{\"id\":8,\"ind", TraceTokenIDState::unreadable, false},
        StateCase{"FormatThree", "{\"format\":3,\"kind\":\"start\"}\n", TraceTokenIDState::unreadable, false},
        StateCase{"FormatThreeWithIDs", "{\"format\":3,\"kind\":\"start\",\"promptTokenIDs\":[1]}\n",
                  TraceTokenIDState::unreadable, true},
        StateCase{"FormatNotAnInteger", "{\"format\":2.5,\"kind\":\"start\"}\n", TraceTokenIDState::unreadable, false},
        StateCase{"FormatHuge", "{\"format\":18446744073709551615,\"kind\":\"start\"}\n", TraceTokenIDState::unreadable,
                  false},
        StateCase{"FormatNegative", "{\"format\":-1,\"kind\":\"start\"}\n", TraceTokenIDState::clean, false},
        StateCase{"Empty", "", TraceTokenIDState::unreadable, false},
        StateCase{"OnlyLineFeeds", "\n\n\n", TraceTokenIDState::unreadable, false},
        StateCase{"NoStartLine", "{\"kind\":\"token\",\"index\":0}\n", TraceTokenIDState::unreadable, false},
        StateCase{"NoStartLineButIDs", "{\"kind\":\"token\",\"id\":3}\n", TraceTokenIDState::unreadable, true},
        StateCase{"ArrayLine", cleanTrace + "[1,2]\n", TraceTokenIDState::unreadable, false},
        StateCase{"ArrayLineWithQuotedKey", cleanTrace + "[\"id\"]\n", TraceTokenIDState::unreadable, true},
        StateCase{"BinaryLine", cleanTrace + std::string("\xff\xfe\"id\"\x01", 7) + "\n", TraceTokenIDState::unreadable,
                  false},
        StateCase{"NulBytes", std::string("{\"kind\":\"start\"}\n\0\0\0\n", 21), TraceTokenIDState::unreadable, false},
        // Only top-level keys and values count: text that merely looks like them does not.
        StateCase{"KeyTextInsideAStringValue", "{\"kind\":\"start\",\"note\":\"\\\"tokenIDs\\\":[1],\\\"id\\\":2\"}\n",
                  TraceTokenIDState::clean, false},
        StateCase{"KeysInNestedValues",
                  "{\"detail\":{\"id\":1,\"kind\":\"end\"},\"kind\":\"start\",\"list\":[{\"tokenIDs\":[1]}]}\n"
                  "{\"kind\":\"token\",\"x\":{\"promptTokenIDs\":[1]}}\n",
                  TraceTokenIDState::clean, false},
        StateCase{"NestedStartAndFormatDoNotCount",
                  "{\"kind\":\"start\"}\n{\"inner\":{\"format\":3,\"kind\":\"start\"},\"kind\":\"token\"}\n",
                  TraceTokenIDState::clean, false},
        StateCase{"EscapedKeyIsStillTheKey", "{\"kind\":\"start\",\"\\u0069d\":1}\n", TraceTokenIDState::undeclared,
                  true},
        StateCase{"KeyAfterANestedValue", "{\"a\":{\"b\":[{\"c\":{}}]},\"id\":2,\"kind\":\"start\"}\n",
                  TraceTokenIDState::undeclared, true},
        StateCase{"KindNotAText", "{\"kind\":[\"start\"],\"id\":1}\n", TraceTokenIDState::unreadable, true},
        StateCase{"LastDuplicateKindCounts", "{\"kind\":\"start\",\"kind\":\"token\"}\n", TraceTokenIDState::unreadable,
                  false},
        StateCase{"LastDuplicateDeclarationCounts",
                  "{\"containsTokenIDs\":true,\"kind\":\"start\",\"containsTokenIDs\":false,\"id\":1}\n",
                  TraceTokenIDState::undeclared, true},
        StateCase{"DeclarationAsText", "{\"containsTokenIDs\":\"true\",\"kind\":\"start\",\"id\":1}\n",
                  TraceTokenIDState::undeclared, true},
        StateCase{"FormatAsAnObject", "{\"format\":{\"v\":2},\"kind\":\"start\"}\n", TraceTokenIDState::unreadable,
                  false},
        StateCase{"LastDuplicateFormatCounts", "{\"format\":7,\"kind\":\"start\",\"format\":2}\n",
                  TraceTokenIDState::clean, false},
        StateCase{"NestedPastTheDepthLimit",
                  cleanTrace + "{\"a\":" + std::string(600, '[') + "\"id\"" + std::string(600, ']') + "}\n",
                  TraceTokenIDState::unreadable, true}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// The line length alone spoils the state, but the scan for ids must still cover the whole line, or
// a long line could hide them.
TEST(TraceInspection, ALineOverTheCapMakesTheTraceUnreadableAndIsStillScanned) {
    Corpus corpus;
    // The padding alone fills the cap, so the 8 bytes in front of it and the closing text push the
    // line over.
    std::string huge = "{\"kind\":\"start\"}\n{\"pad\":\"" + std::string(maximumTraceLineBytes, 'a');
    const auto withoutIDs = corpus.add(traceName(kept, "1"), huge + "\"}\n");
    EXPECT_EQ(RunTraceRecorder::tokenIDState(withoutIDs), TraceTokenIDState::unreadable);
    EXPECT_FALSE(RunTraceRecorder::showsUndeclaredTokenIDs(withoutIDs));
    // The key comes after the padding, so it is found only if scanning continues beyond the cap.
    const auto withIDs = corpus.add(traceName(kept, "2"), huge + "\",\"tokenIDs\":[1]}\n");
    EXPECT_TRUE(RunTraceRecorder::showsUndeclaredTokenIDs(withIDs));
}

TEST(TraceLineReader, SkipsEmptyLinesAndHandsOverlongLinesToTheObserverInPieces) {
    Corpus corpus;
    // With a cap of 16, "ab" and "cd" fit, while the middle line has 40 + 4 + 40 = 84 bytes. The
    // last line has no line feed and must still be returned.
    const auto file =
        corpus.add("lines", "ab\n\n" + std::string(40, 'x') + "\"i" + "d\"" + std::string(40, 'y') + "\ncd");
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    TraceLineReader reader(descriptor, 16);
    std::string seen;
    // Joins the pieces before comparing, so the test does not depend on where the reader cuts
    // them.
    const TraceLineReader::PieceObserver observer = [&](std::string_view piece) { seen.append(piece); };
    std::string line;
    EXPECT_EQ(reader.next(line, &observer), TraceLineReader::Result::line);
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(reader.next(line, &observer), TraceLineReader::Result::overlong);
    // Equality also shows that "ab" did not go to the observer: a line within the cap comes back
    // through `line` alone.
    EXPECT_EQ(seen, std::string(40, 'x') + "\"id\"" + std::string(40, 'y'));
    EXPECT_EQ(reader.next(line, &observer), TraceLineReader::Result::line);
    EXPECT_EQ(line, "cd");
    EXPECT_EQ(reader.next(line, &observer), TraceLineReader::Result::end);
    ::close(descriptor);
}

TEST(TraceRewrite, ReplacesIDsByDigestsAndKeepsEverythingElse) {
    Corpus corpus;
    // A time well in the past, so a rewrite that left the file with the current time would be
    // noticed below.
    const auto file = corpus.add(traceName(kept), undeclaredTrace, 1'600'000'000);
    ASSERT_TRUE(RunTraceRecorder::rewriteWithoutTokenIDs(file));
    EXPECT_EQ(RunTraceRecorder::tokenIDState(file), TraceTokenIDState::clean);
    // Each id list becomes a digest under its own SHA256 key, and the per-token id goes without a
    // replacement. Lines are encoded anew, which unescapes the slash and loses the blank line, so
    // byte equality with the input is not to be expected even for kept values.
    EXPECT_EQ(
        corpus.read(traceName(kept)),
        "{\"containsTokenIDs\":false,\"format\":2,\"kind\":\"start\",\"model\":\"a/b\",\"promptTokenIDsSHA256\":\"" +
            retentionDigest +
            "\"}\n"
            "{\"index\":0,\"kind\":\"token\",\"prefill\":false,\"seconds\":0.5}\n"
            "{\"kind\":\"end\",\"tokenIDsSHA256\":\"" +
            retentionDigest + "\",\"tokens\":3}\n");
    // The rewritten trace keeps its place in the pruning order.
    EXPECT_EQ(modificationSeconds(file), 1'600'000'000);
    // The lookup must agree with the rewritten content and no longer report token ids.
    const auto record = RunRecordFile::latestRecord(corpus.folder, kept);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->containsTokenIDs);
}

// Neither list can be digested: the first holds a text, the second a number beyond the signed
// 64-bit range. Both are still removed. The existing "old" digest survives as there is no new one
// to replace it, and the start line gains containsTokenIDs false although it had no such key.
TEST(TraceRewrite, IDsThatAreNotIntegerArraysAreRemovedWithoutADigest) {
    Corpus corpus;
    const auto file = corpus.add(traceName(kept),
                                 "{\"kind\":\"start\",\"promptTokenIDs\":[1,\"2\"],\"promptTokenIDsSHA256\":\"old\"}\n"
                                 "{\"kind\":\"end\",\"tokenIDs\":[18446744073709551615]}\n");
    ASSERT_TRUE(RunTraceRecorder::rewriteWithoutTokenIDs(file));
    EXPECT_EQ(corpus.read(traceName(kept)),
              "{\"containsTokenIDs\":false,\"kind\":\"start\",\"promptTokenIDsSHA256\":\"old\"}\n{\"kind\":\"end\"}\n");
}

// Rewriting is all or nothing: the first lines parse and could be converted, but the cut last line
// makes the call return false with the original bytes in place.
TEST(TraceRewrite, AFileThatDoesNotParseStaysUntouched) {
    Corpus corpus;
    const std::string content = undeclaredTrace + "{\"id\":8,\"ind";
    const auto file = corpus.add(traceName(kept), content);
    EXPECT_FALSE(RunTraceRecorder::rewriteWithoutTokenIDs(file));
    EXPECT_EQ(corpus.read(traceName(kept)), content);
    EXPECT_EQ(corpus.names(), std::set<std::string>{traceName(kept)});  // no temporary file left
}

// The prefixes keep these names from starting with a UUID, so the sweep has to choose by the
// .ndjson ending and not by conversation.
TEST(TraceSweep, ActsOnEachInspection) {
    Corpus corpus;
    corpus.add("clean-" + traceName(kept), cleanTrace);
    corpus.add("declared-" + traceName(kept), declaredTrace);
    corpus.add("undeclared-" + traceName(kept), undeclaredTrace);
    corpus.add("cut-ids-" + traceName(kept), undeclaredTrace + "{\"id\":8");
    corpus.add("cut-plain-" + traceName(kept), cleanTrace + "{\"index\":1");
    corpus.add("format3-" + traceName(kept), "{\"format\":3,\"kind\":\"start\",\"model\":\"x\"}\n");
    corpus.add("empty-" + traceName(kept), "");
    // Holds undeclared ids but does not end in .ndjson, so it lies outside the sweep, as does
    // notes.txt.
    corpus.add(traceName(kept) + ".bak", undeclaredTrace);
    corpus.add("notes.txt", undeclaredTrace);

    RunTraceRecorder::redactTokenIDs(corpus.folder);

    EXPECT_EQ(corpus.read("clean-" + traceName(kept)), cleanTrace);
    EXPECT_EQ(corpus.read("declared-" + traceName(kept)), declaredTrace);
    EXPECT_EQ(RunTraceRecorder::tokenIDState(corpus.path("undeclared-" + traceName(kept))), TraceTokenIDState::clean);
    // This trace shows ids and cannot be parsed for a rewrite, so deletion is the remaining way to
    // get rid of them. The next three are unreadable too, but show no ids and stay.
    EXPECT_FALSE(corpus.exists("cut-ids-" + traceName(kept)));
    EXPECT_TRUE(corpus.exists("cut-plain-" + traceName(kept)));
    EXPECT_TRUE(corpus.exists("format3-" + traceName(kept)));
    EXPECT_TRUE(corpus.exists("empty-" + traceName(kept)));
    EXPECT_EQ(corpus.read(traceName(kept) + ".bak"), undeclaredTrace);
    EXPECT_EQ(corpus.read("notes.txt"), undeclaredTrace);
    // Nine files went in and one was deleted. A leftover temporary file would raise the count.
    EXPECT_EQ(corpus.names().size(), 8u);
}

// The target holds undeclared ids, so following the link would make the sweep rewrite it and
// change its bytes.
TEST(TraceSweep, ALinkNamedLikeATraceIsNeverReadThrough) {
    Corpus corpus;
    const std::string outside = corpus.root.file("outside.ndjson");
    std::ofstream(outside) << undeclaredTrace;
    ASSERT_EQ(::symlink(outside.c_str(), corpus.path(traceName(kept)).c_str()), 0);
    EXPECT_EQ(RunTraceRecorder::tokenIDState(corpus.path(traceName(kept))), TraceTokenIDState::unreadable);
    RunTraceRecorder::redactTokenIDs(corpus.folder);
    EXPECT_EQ(readWholeFile(outside, testFileCap), undeclaredTrace);
    // Pruning removes the link itself, never what it points at.
    RunTraceRecorder::prune(corpus.folder, 0);
    EXPECT_FALSE(corpus.exists(traceName(kept)));
    EXPECT_EQ(readWholeFile(outside, testFileCap), undeclaredTrace);
}

// The trace folder replaced by a link to another folder: no retention step deletes, rewrites or
// reads anything there, not even a file that is no trace at all.
TEST(TracePrune, ALinkedTraceFolderIsNeverPruned) {
    // Built by hand because Corpus would create a real folder where this test needs the link.
    TemporaryFolder root;
    const std::string elsewhere = root.file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere + "/experiment-log.ndjson") << "not a trace\n";
    std::ofstream(elsewhere + "/" + traceName(other)) << undeclaredTrace;
    const std::string traces = root.file("RunTraces");
    ASSERT_EQ(::symlink(elsewhere.c_str(), traces.c_str()), 0);

    // Each of these calls would do damage through the link: a limit of 0 and an empty set of
    // conversations select every trace, the sweep would rewrite the undeclared one, and
    // removeTraces names its conversation.
    RunTraceRecorder::prune(traces, 0);
    RunTraceRecorder::removeOrphanedTraces(traces, {});
    RunTraceRecorder::redactTokenIDs(traces);
    RunTraceRecorder::removeTraces(traces, other);
    EXPECT_EQ(readWholeFile(elsewhere + "/experiment-log.ndjson", testFileCap), "not a trace\n");
    EXPECT_EQ(readWholeFile(elsewhere + "/" + traceName(other), testFileCap), undeclaredTrace);
    EXPECT_FALSE(RunRecordFile::latest(traces, other).has_value());
    // The same folder reached without the link is the app's own and is pruned as usual.
    RunTraceRecorder::prune(elsewhere, 0);
    // Pruning goes by name ending and does not check content, so this file goes although it is no
    // trace. That is why the folder itself has to be the right one.
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/experiment-log.ndjson"));
}

TEST(TracePrune, NewestByModificationTimeThenGreaterName) {
    Corpus corpus;
    corpus.add("a.ndjson", "", 100);
    corpus.add("b.ndjson", "", 300);
    corpus.add("c.ndjson", "", 200);
    corpus.add("d.ndjson", "", 200);  // ties with c; the greater name survives the cut
    corpus.add("e.ndjson.bak", "", 1);
    corpus.add("f.txt", "", 1);
    std::filesystem::create_directory(corpus.path("sub.ndjson"));  // counted, but a folder is never removed
    // A new folder carries the current time and would rank as newest, taking one of the two places
    // from d. At 50 it ranks last instead.
    Corpus::setTime(corpus.path("sub.ndjson"), 50);
    // The order is b (300), d (200), c (200), a (100), sub (50). The limit of 2 keeps b and d, c
    // and a are removed, and removing sub fails silently.
    RunTraceRecorder::prune(corpus.folder, 2);
    EXPECT_EQ(corpus.names(), (std::set<std::string>{"b.ndjson", "d.ndjson", "e.ndjson.bak", "f.txt", "sub.ndjson"}));
    // Three .ndjson entries remain, fewer than the limit, so nothing more goes.
    RunTraceRecorder::prune(corpus.folder, 10);
    EXPECT_EQ(corpus.names().size(), 5u);
}

TEST(TracePrune, ASparedTraceIsNeitherCountedNorRemoved) {
    Corpus corpus;
    corpus.add("old.ndjson", "", 100);  // the spared trace may be the oldest: it still stays
    corpus.add("mid.ndjson", "", 200);
    corpus.add("new.ndjson", "", 300);
    // With old set aside, the limit of 1 applies to new and mid, so mid goes and two files remain.
    // The recorder's constructor spares its own fresh file in the same way.
    RunTraceRecorder::prune(corpus.folder, 1, "old.ndjson");
    EXPECT_EQ(corpus.names(), (std::set<std::string>{"new.ndjson", "old.ndjson"}));
}

// The first three calls have no expectation of their own: an exception escaping from any of them
// would fail the test.
TEST(TracePrune, AFolderThatCannotBeListedIsLeftAlone) {
    Corpus corpus;
    RunTraceRecorder::prune(corpus.folder + "/missing", 0);
    RunTraceRecorder::redactTokenIDs(corpus.folder + "/missing");
    RunTraceRecorder::removeOrphanedTraces(corpus.folder + "/missing", {});
    EXPECT_FALSE(RunRecordFile::latest(corpus.folder + "/missing", kept).has_value());
}

// A trace stays if its name starts with the UUID of a held conversation. Names without a full
// UUID, such as the bare E621E1F8, match no conversation and count as orphans.
TEST(TraceOrphans, KeepsTracesOfHeldConversationsInEitherCase) {
    Corpus corpus;
    corpus.add(traceName(kept), cleanTrace);
    corpus.add(kept.lowercaseText() + "-20260301T093000Z.ndjson", cleanTrace);
    corpus.add(traceName(other), cleanTrace);
    corpus.add("not-a-uuid.ndjson", cleanTrace);
    corpus.add("E621E1F8.ndjson", cleanTrace);
    corpus.add(traceName(other) + ".bak", cleanTrace);
    RunTraceRecorder::removeOrphanedTraces(corpus.folder, {kept});
    EXPECT_EQ(corpus.names(), (std::set<std::string>{traceName(kept), kept.lowercaseText() + "-20260301T093000Z.ndjson",
                                                     traceName(other) + ".bak"}));
    // An empty set means that no conversation is held, not that the step is skipped: every trace
    // goes, and only the .bak file is left.
    RunTraceRecorder::removeOrphanedTraces(corpus.folder, {});
    EXPECT_EQ(corpus.names(), std::set<std::string>{traceName(other) + ".bak"});
}

// Matching is case-sensitive here, unlike in the orphan step, so the lower case file stays.
// Numbered names such as _1 belong to the conversation and go too.
TEST(TraceRemoval, RemovesOnlyTheUpperCaseNamesOfTheConversation) {
    Corpus corpus;
    corpus.add(traceName(kept, "20260301T093000Z"), cleanTrace);
    corpus.add(traceName(kept, "20260302T093000Z_1"), cleanTrace);
    corpus.add(kept.lowercaseText() + "-20260301T093000Z.ndjson", cleanTrace);
    corpus.add(traceName(other), cleanTrace);
    RunTraceRecorder::removeTraces(corpus.folder, kept);
    EXPECT_EQ(corpus.names(),
              (std::set<std::string>{kept.lowercaseText() + "-20260301T093000Z.ndjson", traceName(other)}));
}

// The name decides, not the time: _1 wins with the oldest time (100), and the 2025 trace loses
// despite the newest (900). Later stamps on another conversation's trace or a .bak file do not
// count.
TEST(RunRecordFileLatest, GreatestNameOfTheConversation) {
    Corpus corpus;
    EXPECT_FALSE(RunRecordFile::latest(corpus.folder, kept).has_value());
    corpus.add(traceName(kept, "20260301T093000Z"), cleanTrace, 500);
    corpus.add(traceName(kept, "20260301T093000Z_1"), "", 100);
    corpus.add(traceName(kept, "20250301T093000Z"), cleanTrace, 900);
    corpus.add(traceName(other, "20270301T093000Z"), cleanTrace);
    corpus.add(traceName(kept, "20990301T093000Z") + ".bak", cleanTrace);
    EXPECT_EQ(RunRecordFile::latest(corpus.folder, kept), corpus.path(traceName(kept, "20260301T093000Z_1")));
    // An empty trace is offered as possibly holding token ids.
    EXPECT_EQ(RunRecordFile::latestRecord(corpus.folder, kept),
              (RunRecordFile{corpus.path(traceName(kept, "20260301T093000Z_1")), true}));
}

TEST(RunRecordFileLatest, SameSecondNumbersOrderAsNumbers) {
    Corpus corpus;
    corpus.add(traceName(kept, "20260301T093000Z"), cleanTrace);
    // Checked after each step, since the trouble would start at 10: compared as text, _10 sorts
    // before _9, and the lookup would stay on _9.
    for (int number = 1; number <= 11; ++number) {
        corpus.add(traceName(kept, "20260301T093000Z_" + std::to_string(number)), cleanTrace);
        EXPECT_EQ(RunRecordFile::latest(corpus.folder, kept),
                  corpus.path(traceName(kept, "20260301T093000Z_" + std::to_string(number))));
    }
    // A later second still wins over every number of an earlier one.
    corpus.add(traceName(kept, "20260301T093001Z"), cleanTrace);
    EXPECT_EQ(RunRecordFile::latest(corpus.folder, kept), corpus.path(traceName(kept, "20260301T093001Z")));
}

}  // namespace
}  // namespace corvane
