/*
 * Runs the in-memory and the file-backed defaults store through loading, typed reads, coalesced
 * saving, quarantine and user-facing notices. Several tests open the store in an inner block, so
 * that its destructor makes the last save before the file or the recorded content is examined
 * outside. A debounce of one hour keeps the timed write out of the way, which leaves synchronize
 * and the destructor to trigger saves; one test uses 20 ms to observe the timed write itself. An
 * empty writer lets the store work on the real file, while an injected one counts, records or
 * fails writes without touching the disk.
 */
#include "platform/defaults/FileUserDefaults.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or empty gives an empty string rather than an error. Where the result
// goes on to the JSON parser, that parser throws on the empty text, so a save that never happened
// still fails the test.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeDefaultsFile(const fs::path& path, const std::string& content) {
    // An output stream creates the file but not its folders, so the parent has to exist first.
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // a store opens the path. Opening truncates, which lets one path be filled again with other
    // content.
    std::ofstream(path) << content;
}

// Counts writes and keeps the last content, instead of touching the disk.
struct RecordingWriter {
    // Guards the count and the content, because the timed write reaches the writer from another
    // thread than the one running the test.
    std::mutex mutex;
    int writes = 0;
    std::string last;
    // Lets a test block until a write has happened instead of sleeping for a guessed time.
    std::promise<void> firstWrite;

    // The returned function holds a pointer to this recorder, so the recorder must outlive the
    // store that calls it. Tests declare it before the store for that reason, since locals are
    // destroyed in reverse order.
    std::function<void(const std::string&, std::string_view)> writer() {
        return [this](const std::string&, std::string_view content) {
            std::lock_guard lock(mutex);
            // The view only borrows the bytes, so they are copied to stay readable after the call.
            last = std::string(content);
            // A promise accepts one value and throws on a second, hence the test for the first
            // write.
            if (++writes == 1) firstWrite.set_value();
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return writes;
    }
};

// One value of every type, stored and read back through every typed read: only the
// matching type answers.
void expectTypedReads(const UserDefaults& defaults) {
    EXPECT_EQ(defaults.string("s"), "text");
    EXPECT_EQ(defaults.integer("i"), -42);
    EXPECT_EQ(defaults.doubleValue("d"), 2.0);
    EXPECT_EQ(defaults.boolean("b"), true);
    EXPECT_EQ(defaults.data("data"), (DefaultsData{0, 1, 255}));
    EXPECT_EQ(defaults.stringArray("a"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(defaults.jsonText("j"), JsonText{"{\"k\":[1,2]}"});
    // JSON has no number for infinity. When the store has been reloaded from its file, this line
    // shows that the value survived in some other stored form.
    EXPECT_TRUE(std::isinf(*defaults.doubleValue("inf")));

    // Crosses seven keys with seven typed reads. For "i", integer answers and doubleValue must
    // not, although -42 would convert. "inf" is left out because it is a second double and would
    // break the rule that doubleValue answers for "d" alone.
    const char* keys[] = {"s", "i", "d", "b", "data", "a", "j"};
    for (const char* key : keys) {
        const std::string k = key;
        EXPECT_EQ(defaults.string(k).has_value(), k == "s") << k;
        EXPECT_EQ(defaults.integer(k).has_value(), k == "i") << k;
        EXPECT_EQ(defaults.doubleValue(k).has_value(), k == "d") << k;
        EXPECT_EQ(defaults.boolean(k).has_value(), k == "b") << k;
        EXPECT_EQ(defaults.data(k).has_value(), k == "data") << k;
        EXPECT_EQ(defaults.stringArray(k).has_value(), k == "a") << k;
        EXPECT_EQ(defaults.jsonText(k).has_value(), k == "j") << k;
    }
    EXPECT_FALSE(defaults.value("missing").has_value());
}

// The values sit on type borders: 2.0 could pass for an integer, the JSON text could pass for a
// plain string, and the bytes include a zero and one outside ASCII. expectTypedReads expects
// exactly these keys and values, so the two functions have to change together.
void storeOneOfEach(UserDefaults& defaults) {
    defaults.setString("s", "text");
    defaults.setInteger("i", -42);
    defaults.setDouble("d", 2.0);
    defaults.setBool("b", true);
    defaults.setData("data", {0, 1, 255});
    defaults.setStringArray("a", {"x", "y"});
    defaults.setJsonText("j", "{\"k\":[1,2]}");
    defaults.setDouble("inf", HUGE_VAL);
}

// Points the configuration folder at an empty temporary one, so that a write to the default
// location would leave an entry there. The check for emptiness comes after the store is destroyed
// and so covers a save on destruction too.
TEST(InMemoryUserDefaults, TypedReadsAnswerAbsentOnMismatchAndWriteNothing) {
    TemporaryFolder home;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied because the pointer from getenv may become invalid once setenv changes the variable.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    {
        InMemoryUserDefaults defaults;
        storeOneOfEach(defaults);
        expectTypedReads(defaults);
        defaults.remove("s");
        EXPECT_FALSE(defaults.string("s").has_value());
        // The keys come back sorted, not in the order they were stored, and without the removed
        // "s".
        EXPECT_EQ(defaults.keys(), (std::vector<std::string>{"a", "b", "d", "data", "i", "inf", "j"}));
        EXPECT_TRUE(defaults.synchronize());
    }
    // An unset variable and an empty one are different states, so the variable is removed again if
    // it was not there before.
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_TRUE(fs::is_empty(home.path()));
}

// The parent folder of the path does not exist yet, so the store has to create it when saving. The
// values are checked three ways: in the live store, in the raw JSON, and in a second store loaded
// from the file.
TEST(FileUserDefaults, RoundTripsEveryTypeThroughTheFile) {
    TemporaryFolder folder;
    const std::string path = (fs::path(folder.path()) / "oxel.tavernicolan.corvane" / "defaults.json").string();
    {
        FileUserDefaults defaults(FileUserDefaultsOptions{.path = path, .debounce = 1h, .writer = {}});
        storeOneOfEach(defaults);
        expectTypedReads(defaults);
    }
    // The inner block has ended, so the destructor has saved even though the hour of debounce has
    // not passed.
    const auto document = nlohmann::json::parse(readFile(path));
    // Bytes travel as Base64 inside a one-key object, which tells them apart from a stored string.
    // 0, 1, 255 are the bits 000000 000000 000111 111111, the indices 0, 0, 7, 63, and so "AAH/".
    EXPECT_EQ(document["data"], (nlohmann::json{{"$data", "AAH/"}}));
    // JSON text is wrapped as an escaped string and not embedded as an object, so its exact
    // spelling is kept.
    EXPECT_EQ(document["j"], (nlohmann::json{{"$json", "{\"k\":[1,2]}"}}));
    EXPECT_TRUE(document["d"].is_number_float()) << "a whole double stays a double";
    FileUserDefaults reloaded(FileUserDefaultsOptions{.path = path, .debounce = 1h, .writer = {}});
    expectTypedReads(reloaded);
    EXPECT_FALSE(reloaded.quarantinedFile().has_value());
}

TEST(FileUserDefaults, ChangesAreCoalescedIntoFewWrites) {
    RecordingWriter recorder;
    {
        FileUserDefaults defaults(
            FileUserDefaultsOptions{.path = "/nonexistent/defaults.json", .debounce = 1h, .writer = recorder.writer()});
        // A hundred changes within the debounce must end in one write that holds all of them.
        for (int i = 0; i < 100; ++i) defaults.setInteger("k" + std::to_string(i), i);
        EXPECT_EQ(recorder.count(), 0) << "no write per set";
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(recorder.count(), 1);
        EXPECT_EQ(nlohmann::json::parse(recorder.last).size(), 100u);
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(recorder.count(), 1) << "nothing unsaved, nothing written";
        // An unsaved change is left pending here on purpose, so that the destructor has something
        // to write. It makes the second write and brings the count from 1 to 2.
        defaults.remove("k0");
        defaults.remove("absent");
    }
    EXPECT_EQ(recorder.count(), 2) << "the destructor saves the last change";
    EXPECT_FALSE(nlohmann::json::parse(recorder.last).contains("k0"));
}

// Nothing asks for a save before the future is awaited, so the write that releases it can only
// come from the debounce timer.
TEST(FileUserDefaults, WritesByItselfAfterTheDebounce) {
    RecordingWriter recorder;
    FileUserDefaults defaults(
        FileUserDefaultsOptions{.path = "/nonexistent/defaults.json", .debounce = 20ms, .writer = recorder.writer()});
    defaults.setString("corvane.appearance", "Dark");
    defaults.setBool("corvane.development.recordTokenIDsInRunRecords", true);
    recorder.firstWrite.get_future().get();
    // The timer may have fired between the two sets. Synchronizing saves whatever that first write
    // missed before the content is examined.
    EXPECT_TRUE(defaults.synchronize());
    // Declared after the store, so the lock is released before the store's destructor runs; a save
    // made there would need the same mutex.
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(nlohmann::json::parse(recorder.last)["corvane.appearance"], "Dark");
}

// The store must catch what the writer throws, keep its message, and hold the change as unsaved so
// that a later synchronize tries again.
TEST(FileUserDefaults, FailedWriteIsReportedAndRetried) {
    // Atomic because the writer that reads it may run on another thread. It is declared before the
    // store, as the writer refers to it by reference until the store is gone.
    std::atomic<bool> fail{true};
    int written = 0;
    FileUserDefaults defaults(FileUserDefaultsOptions{
        .path = "/nonexistent/defaults.json", .debounce = 1h, .writer = [&](const std::string&, std::string_view) {
            if (fail) throw std::runtime_error("disk full");
            ++written;
        }});
    defaults.setInteger("k", 1);
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(defaults.lastWriteError(), "disk full");
    fail = false;
    // No value was set since the failure, so success with one write proves that the failed change
    // was still pending.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(written, 1);
    EXPECT_FALSE(defaults.lastWriteError().has_value());
}

// Compares inode numbers around a save. The old file still exists while its replacement is being
// written, so the two cannot share a number; an in-place rewrite would keep it.
TEST(FileUserDefaults, ReplacesTheFileAtomically) {
    TemporaryFolder folder;
    const fs::path path = fs::path(folder.path()) / "defaults.json";
    writeDefaultsFile(path, R"({"old": 1})");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    FileUserDefaults defaults(FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
    EXPECT_EQ(defaults.integer("old"), 1);
    defaults.setInteger("new", 2);
    ASSERT_TRUE(defaults.synchronize());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file is renamed over the old one";
    // The mask drops the file type bits and leaves the permissions, which must give access to the
    // owner alone whatever mode the earlier file had.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(nlohmann::json::parse(readFile(path)), (nlohmann::json{{"new", 2}, {"old", 1}}));
    // The folder is listed while the store is still open, so the temporary must already be gone
    // when synchronize returns.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"defaults.json"}) << "no temporary left behind";
}

TEST(FileUserDefaults, CorruptFileIsKeptAsideNotOverwritten) {
    TemporaryFolder folder;
    const fs::path path = fs::path(folder.path()) / "defaults.json";
    // Two texts are not valid JSON, a cut-off object and an empty file. The other two parse, but
    // their top level is an array or a string where the store needs an object.
    const char* corrupt[] = {"{\"a\": 1", "[1, 2]", "", "\"text\""};
    for (const char* content : corrupt) {
        writeDefaultsFile(path, content);
        {
            FileUserDefaults defaults(FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
            ASSERT_TRUE(defaults.quarantinedFile().has_value()) << content;
            // The file set aside must hold the original bytes, and the store itself starts empty.
            EXPECT_EQ(readFile(*defaults.quarantinedFile()), content);
            EXPECT_TRUE(defaults.keys().empty());
            EXPECT_TRUE(defaults.quarantinedFile()->starts_with(path.string() + ".corrupt-"));
            defaults.setInteger("fresh", 1);
        }
        // The change made after the quarantine goes into a new file at the usual path, with
        // nothing carried over from the corrupt one.
        EXPECT_EQ(nlohmann::json::parse(readFile(path)), (nlohmann::json{{"fresh", 1}}));
    }
    // All four rounds use the same path in quick succession, so each file set aside needs a name
    // of its own; a reused name would lower this count.
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with("defaults.json.corrupt-")) ++kept;
    }
    EXPECT_EQ(kept, 4) << "every corrupt file is kept";
}

// An entry of unknown shape reads as absent but stays listed and is written back on the next save.
// Dropping it would lose data as soon as any other key changed.
TEST(FileUserDefaults, KeepsStoredShapesItCannotRead) {
    TemporaryFolder folder;
    const fs::path path = fs::path(folder.path()) / "defaults.json";
    // The shapes are an object without a marker key, a null, an array that is not all strings, and
    // a "$data" object whose text is not Base64.
    writeDefaultsFile(path, R"({"weird": {"a": 1}, "nothing": null, "mixed": [1, "x"], "bad": {"$data": "@@"}})");
    {
        FileUserDefaults defaults(FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
        for (const char* key : {"weird", "nothing", "mixed", "bad"}) {
            EXPECT_FALSE(defaults.value(key).has_value()) << key;
        }
        EXPECT_EQ(defaults.keys().size(), 4u);
        // Makes the store dirty, since without a change there would be no rewrite to test.
        defaults.setBool("added", false);
    }
    const auto document = nlohmann::json::parse(readFile(path));
    EXPECT_EQ(document["weird"], (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(document["mixed"], (nlohmann::json{1, "x"}));
    EXPECT_TRUE(document["nothing"].is_null());
    EXPECT_EQ(document["added"], false);
}

// A settings file that cannot be read is never read or replaced: the store keeps the defaults in
// memory, writes nothing, and its load notice names the file and why.
TEST(FileUserDefaults, AnUnreadableFileIsLeftAloneAndTheNoticeSaysWhy) {
    // Each case has a function that puts an obstacle at the path and a fragment of the reason that
    // the notice must contain.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    // Reading a FIFO without a writer would block, and /dev/zero never ends, so these cases would
    // hang a store that simply read the path.
    const Case cases[] = {
        {"a folder", [](const fs::path& path) { fs::create_directories(path); }, "a folder"},
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "a FIFO"},
        {"a file of 2 GiB",
         [](const fs::path& path) {
             writeDefaultsFile(path, "{}");
             // Sets the length without writing that much data. The unsigned long long operand
             // matters, as 2 << 30 is 2147483648 and does not fit a 32-bit int.
             fs::resize_file(path, 2ull << 30);
         },
         "may hold at most"},
        {"a symbolic link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
         "a character device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path path = fs::path(folder.path()) / "defaults.json";
        c.make(path);
        // Looks at the entry itself and not at what it leads to, so a link replaced by a regular
        // file would be noticed.
        const auto before = fs::symlink_status(path).type();
        // Size is taken only for a regular file, because asking for that of a folder or a FIFO is
        // an error.
        const auto size = fs::is_regular_file(path) ? fs::file_size(path) : 0;
        {
            FileUserDefaults defaults(FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
            EXPECT_FALSE(defaults.isPersistent());
            const auto notice = defaults.loadNotice();
            ASSERT_TRUE(notice);
            EXPECT_NE(notice->find(path.string() + " could not be read ("), std::string::npos) << *notice;
            EXPECT_NE(notice->find(c.reason), std::string::npos) << *notice;
            EXPECT_NE(notice->find("changes are not saved"), std::string::npos) << *notice;
            defaults.setInteger("changed", 1);
            // Synchronize reports failure because the change lives in memory only.
            EXPECT_FALSE(defaults.synchronize());
        }
        // Checked after the destructor, which must not save either.
        EXPECT_EQ(fs::symlink_status(path).type(), before);
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(fs::file_size(path), size);
        }
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            EXPECT_EQ(entry.path(), path) << "nothing is set aside or written beside it";
        }
    }
}

// A dotfile manager's link is read through and written through: the file it leads to takes the
// change, and the link stays a link.
TEST(FileUserDefaults, ALinkedFileIsReadAndWrittenThroughTheLink) {
    TemporaryFolder folder;
    const fs::path kept = fs::path(folder.path()) / "dotfiles" / "corvane.json";
    fs::create_directories(kept.parent_path());
    writeDefaultsFile(kept, R"({"kept": 7})");
    const fs::path path = fs::path(folder.path()) / "config" / "defaults.json";
    fs::create_directories(path.parent_path());
    // A relative target is resolved from the folder that holds the link, so it leads from config
    // to the dotfiles folder next to it.
    fs::create_symlink("../dotfiles/corvane.json", path);
    {
        FileUserDefaults defaults(FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
        EXPECT_EQ(defaults.integer("kept"), 7);
        EXPECT_FALSE(defaults.loadNotice());
        defaults.setInteger("added", 8);
        EXPECT_TRUE(defaults.synchronize());
    }
    // Renaming a new file over the path itself would have replaced the link, so the replacement
    // has to happen where the link leads.
    EXPECT_TRUE(fs::is_symlink(path));
    const auto document = nlohmann::json::parse(readFile(kept));
    EXPECT_EQ(document["kept"], 7);
    EXPECT_EQ(document["added"], 8);
}

// An absolute XDG_CONFIG_HOME is used as given. A relative one is ignored, as the XDG base
// directory rules demand, and the path falls back to .config under HOME.
TEST(FileUserDefaults, DefaultPathFollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(defaultUserDefaultsPath(), "/cfg/oxel.tavernicolan.corvane/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    const char* home = std::getenv("HOME");
    EXPECT_EQ(defaultUserDefaultsPath(),
              std::string(home ? home : "") + "/.config/oxel.tavernicolan.corvane/defaults.json");
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// Covers both notices: the one about loading, which names the damaged file and its copy, and the
// one about saving, which exists only while the last write has failed.
TEST(FileUserDefaults, NoticesNameTheFileSetAsideAndTheFailedWrite) {
    TemporaryFolder folder;
    const fs::path path = fs::path(folder.path()) / "defaults.json";
    writeDefaultsFile(path, "{\"a\": ");
    {
        FileUserDefaults defaults(FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
        const auto notice = defaults.loadNotice();
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find(path.string() + " could not be read"), std::string::npos) << *notice;
        EXPECT_NE(notice->find("kept as " + *defaults.quarantinedFile()), std::string::npos) << *notice;
        EXPECT_FALSE(defaults.writeFailureNotice());
        defaults.setInteger("fresh", 1);
    }
    // Said once: the next launch reads the new file and has nothing to say.
    FileUserDefaults reloaded(FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
    EXPECT_FALSE(reloaded.loadNotice());

    std::atomic<bool> fail{true};
    FileUserDefaults readOnly(FileUserDefaultsOptions{.path = "/read-only/config/defaults.json",
                                                      .debounce = 1h,
                                                      .writer = [&](const std::string& at, std::string_view) {
                                                          // The error names the temporary file, yet the notice
                                                          // checked below must name the settings file the user
                                                          // knows.
                                                          if (fail)
                                                              throw FileError::fromErrno("open", at + ".tmp", EROFS);
                                                      }});
    EXPECT_FALSE(readOnly.loadNotice());
    readOnly.setString("corvane.appearance", "Dark");
    EXPECT_FALSE(readOnly.synchronize());
    const auto failure = readOnly.writeFailureNotice();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("Settings could not be saved to /read-only/config/defaults.json"), std::string::npos)
        << *failure;
    // Compares with the system's own wording, which may vary between platforms, instead of a fixed
    // text.
    EXPECT_NE(failure->find(systemErrorText(EROFS)), std::string::npos) << *failure;
    fail = false;
    // A successful retry must withdraw the notice as well as save the change.
    EXPECT_TRUE(readOnly.synchronize());
    EXPECT_FALSE(readOnly.writeFailureNotice());
    EXPECT_FALSE(InMemoryUserDefaults().loadNotice());
}

}  // namespace
}  // namespace corvane
