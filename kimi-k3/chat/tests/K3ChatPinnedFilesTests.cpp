// The chat engine over a K3 artifact reads only the files it pinned when it was made: an expert
// container swapped, truncated, deleted, replaced by a FIFO or by a link to /dev/zero, or made
// unreadable, between two turns, as the second turn begins or once it has read the containers'
// headers, refuses the second turn in words naming that file at its first open (the reply is a
// prefix of the reference), within seconds, and no scratch folder stays behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kimi-k3/chat/RunnerChatEngine.hpp"
#include "kimi-k3/chat/tests/K3ScratchFolders.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t pinnedReplyTokens = 6;

const k3generator::PublishedTinyK3& pinnedChatModel() {
    static const k3generator::PublishedTinyK3 model = k3generator::cachedPublishedUnitTinyK3(1);
    return model;
}

std::vector<std::int64_t> pinnedChatPrompt() { return pinnedChatModel().checkpoint.options.probePrompt; }

// One reply: the ids generated, and the run's or the engine's error (empty when it finished).
struct PinnedTurn {
    std::vector<std::int64_t> ids;
    std::string error;
};

PinnedTurn pinnedTurn(RunnerChatEngine& engine) {
    PinnedTurn turn;
    try {
        RunSession session = engine.start(pinnedChatPrompt(), pinnedReplyTokens);
        while (auto event = session.events.next()) {
            if (const auto* token = event->as<RunEvent::Token>()) {
                turn.ids.push_back(token->token.tokenID);
            }
        }
    } catch (const std::exception& error) {
        turn.error = error.what();
    }
    return turn;
}

RunnerChatEngineOptions pinnedEngineOptions(const fs::path& artifact, const fs::path& work) {
    RunnerChatEngineOptions options;
    options.artifactRoot = artifact.string();
    options.workingDirectory = work.string();
    options.budgetBytes = std::uint64_t{1} << 40;
    options.minimumBudgetBytes = 1;
    options.maximumNewTokens = pinnedReplyTokens;
    options.queueDepth = 2;
    options.uncachedReads = false;
    return options;
}

// The first expert container of the artifact, relative to it.
std::string firstExpertContainer(const fs::path& artifact) {
    std::vector<std::string> containers;
    for (const auto& entry : fs::recursive_directory_iterator(artifact)) {
        if (entry.path().extension() == ".mxfp4tile") {
            containers.push_back(fs::relative(entry.path(), artifact).generic_string());
        }
    }
    std::sort(containers.begin(), containers.end());
    if (containers.empty()) throw std::runtime_error("the artifact holds no expert container");
    return containers.front();
}

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of this thread's effective set while it
// lives (threads started meanwhile inherit that), so that a file without read permission is
// unreadable to a test run as root too. Does nothing for a user without them.
class WithoutFileReadOverride {
public:
    WithoutFileReadOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        const auto drop = ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        reduced[0].effective &= drop;
        restore_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileReadOverride() {
        if (restore_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileReadOverride(const WithoutFileReadOverride&) = delete;
    WithoutFileReadOverride& operator=(const WithoutFileReadOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool restore_ = false;
};

// When the fault happens: before the second turn starts; on its decode thread before it reads
// anything; or at its admission, once the containers' headers have been read.
enum class PinnedFaultMoment { betweenTurns, atRunStart, afterHeaders };

std::string text(PinnedFaultMoment moment) {
    switch (moment) {
        case PinnedFaultMoment::betweenTurns:
            return "BetweenTurns";
        case PinnedFaultMoment::atRunStart:
            return "AtRunStart";
        case PinnedFaultMoment::afterHeaders:
            return "AfterHeaders";
    }
    return "?";
}

void PrintTo(PinnedFaultMoment moment, std::ostream* out) { *out << text(moment); }

struct PinnedFault {
    std::string name;
    // Changes the file at the path between the two turns.
    std::function<void(const fs::path& file)> apply;
    // What the refusal says after the file's path.
    std::string words;
    bool withoutReadOverride = false;
};

void PrintTo(const PinnedFault& c, std::ostream* out) { *out << c.name; }

class K3ChatPinnedFiles : public ::testing::TestWithParam<std::tuple<PinnedFault, PinnedFaultMoment>> {};

TEST_P(K3ChatPinnedFiles, ASecondTurnRefusesTheChangedFileByNameAtItsFirstOpen) {
    const PinnedFault& fault = std::get<0>(GetParam());
    const PinnedFaultMoment moment = std::get<1>(GetParam());
    TemporaryFolder folder("corvane-k3-pinned-");
    const fs::path artifact = fs::path(folder.path()) / "artifact";
    const fs::path work = fs::path(folder.path()) / "work";
    testing_support::copyTestArtifact(pinnedChatModel().plain->root, artifact);
    const std::string container = firstExpertContainer(artifact);
    // Armed for the second turn: the fault happens at its moment, once.
    std::atomic<bool> armed = false;
    std::int64_t admissions = 0;
    RunnerChatEngineOptions options = pinnedEngineOptions(artifact, work);
    options.runCheckpoint = [&](const K3RunCheckpoint& checkpoint) {
        if (!armed) return;
        const bool start =
            moment == PinnedFaultMoment::atRunStart && checkpoint.kind == K3RunCheckpoint::Kind::beforeOpening;
        // The second admission is the whole floor's, priced from the containers' headers.
        const bool headers = moment == PinnedFaultMoment::afterHeaders &&
                             checkpoint.kind == K3RunCheckpoint::Kind::admission && ++admissions == 2;
        if (!start && !headers) return;
        armed = false;
        fault.apply(artifact / container);
    };
    {
        RunnerChatEngine engine(options);
        const PinnedTurn reference = pinnedTurn(engine);
        ASSERT_EQ(reference.error, "");
        ASSERT_EQ(reference.ids.size(), static_cast<std::size_t>(pinnedReplyTokens));

        if (moment == PinnedFaultMoment::betweenTurns) {
            fault.apply(artifact / container);
        } else {
            armed = true;
        }
        auto second = std::async(std::launch::async, [&engine, &fault] {
            if (!fault.withoutReadOverride) return pinnedTurn(engine);
            const WithoutFileReadOverride reduced;
            return pinnedTurn(engine);
        });
        if (second.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Release an open that waits for a writer, so that the test ends and says why.
            const int writer = ::open((artifact / container).c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            second.wait();
            FAIL() << "the second turn did not end within 60 s";
        }
        const PinnedTurn turn = second.get();
        EXPECT_FALSE(armed) << "the fault's moment never came";
        EXPECT_NE(turn.error.find((artifact / container).string() + " " + fault.words), std::string::npos)
            << turn.error;
        EXPECT_EQ(turn.error.find("partially-downloaded"), std::string::npos) << turn.error;
        ASSERT_LE(turn.ids.size(), reference.ids.size());
        EXPECT_TRUE(std::equal(turn.ids.begin(), turn.ids.end(), reference.ids.begin()));
        EXPECT_TRUE(k3chattest::scratchFoldersIn(work).empty());
    }
    EXPECT_TRUE(k3chattest::scratchFoldersIn(work).empty());
}

void replaceBySameSizeFile(const fs::path& file) {
    std::string bytes = readWholeFile(file.string(), testFileCap);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
    const fs::path other = file.string() + ".other";
    std::ofstream(other, std::ios::binary) << bytes;
    fs::rename(other, file);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, K3ChatPinnedFiles,
    ::testing::
        Combine(
            ::testing::Values(
                PinnedFault{"SameSizeFileRenamedOver", replaceBySameSizeFile,
                            "is not the file that stood there when the chat began (another file stands at its "
                            "path)"},
                PinnedFault{"Truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); },
                            "is not the file that stood there when the chat began (its size was"},
                PinnedFault{"Deleted", [](const fs::path& file) { fs::remove(file); }, "is missing from the artifact"},
                PinnedFault{"Fifo",
                            [](const fs::path& file) {
                                fs::remove(file);
                                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                            },
                            "is a FIFO, not a regular file"},
                PinnedFault{
                    "LinkToDevZero",
                    [](const fs::path& file) {
                        fs::remove(file);
                        fs::create_symlink("/dev/zero", file);
                    },
                    "is a symbolic link (or lies below one), which an artifact may not hold"},
                PinnedFault{"Unreadable", [](const fs::path& file) { fs::permissions(file, fs::perms::none); },
                            "cannot be opened (Permission denied)", true}),
            ::testing::Values(PinnedFaultMoment::betweenTurns, PinnedFaultMoment::atRunStart,
                              PinnedFaultMoment::afterHeaders)),
    [](const ::testing::TestParamInfo<std::tuple<PinnedFault, PinnedFaultMoment>>& info) {
        return std::get<0>(info.param).name + text(std::get<1>(info.param));
    });

}  // namespace
}  // namespace corvane
