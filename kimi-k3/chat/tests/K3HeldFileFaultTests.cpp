// A K3 weight file swapped, truncated, deleted, made unreadable, or replaced by a FIFO or a link to
// /dev/zero while a turn holds it open, or
// between two turns, whether the files are the terminal chat's pinned ones or a verified artifact's
// read through its runtime authority: the turn ends at the first read of it after the fault (the
// embedding and the output head, a layer's dense stream, an expert container), in words naming it,
// its reply a prefix of the unfaulted reply, within seconds, and no scratch folder stays behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kimi-k3/chat/RunnerChatEngine.hpp"
#include "kimi-k3/chat/tests/K3ScratchFolders.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "verification/testing/HeldFileFaults.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::HeldFileFault;

constexpr std::int64_t heldReplyTokens = 6;
// The mid-turn fault happens once this pass's logits are out: its token and the ones before it are
// the reply, and the next pass's first read of the file meets the fault.
constexpr std::int64_t heldFaultPass = 1;

const k3generator::PublishedTinyK3& heldChatModel() {
    static const k3generator::PublishedTinyK3 model = k3generator::cachedPublishedUnitTinyK3(1);
    return model;
}

struct HeldTurn {
    std::vector<std::int64_t> ids;
    std::string error;
};

HeldTurn heldTurnOf(const std::function<RunSession()>& start) {
    HeldTurn turn;
    try {
        RunSession session = start();
        while (auto event = session.events.next()) {
            if (const auto* token = event->as<RunEvent::Token>()) turn.ids.push_back(token->token.tokenID);
        }
    } catch (const std::exception& error) {
        turn.error = error.what();
    }
    return turn;
}

using LogitsObserver = std::function<void(std::int64_t pass, const std::vector<float>& logits)>;

// How the turns open the artifact's files.
enum class HeldAccess {
    // The terminal chat's engine: every file pinned when it is made, opened through the pin.
    pinnedChat,
    // The runner over a verified artifact: every file opened through its runtime authority.
    verifiedRunner,
};

void PrintTo(HeldAccess access, std::ostream* out) {
    *out << (access == HeldAccess::pinnedChat ? "PinnedChat" : "VerifiedRunner");
}

// Turns over the artifact at `artifact` (inside `location`) through one access, each as a chat's
// next turn: the same engine, or the same runner and authority.
class HeldTurns {
public:
    HeldTurns(HeldAccess access, const fs::path& location, const fs::path& artifact, const fs::path& work,
              LogitsObserver observer) {
        if (access == HeldAccess::pinnedChat) {
            RunnerChatEngineOptions options;
            options.artifactRoot = artifact.string();
            options.workingDirectory = work.string();
            options.budgetBytes = std::uint64_t{1} << 40;
            options.minimumBudgetBytes = 1;
            options.maximumNewTokens = heldReplyTokens;
            options.queueDepth = 2;
            options.uncachedReads = false;
            options.logitsObserver = std::move(observer);
            engine_ = std::make_unique<RunnerChatEngine>(std::move(options));
            return;
        }
        K3DecodeRunnerOptions options;
        options.uncachedReads = false;
        options.logitsObserver = std::move(observer);
        runner_ = std::make_unique<K3DecodeRunner>(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw,
                                                   options);
        request_.model = K3DecodeRunner::modelID(K3DecodeRunner::Container::raw);
        request_.artifact.root = artifact;
        request_.artifact.runtimeAuthority =
            testing_support::authorityOverTree(location.string(), {fs::relative(artifact, location).generic_string()});
        request_.prompt = Prompt::tokenIDs(heldChatModel().checkpoint.options.probePrompt);
        request_.memoryBudgetBytes = std::uint64_t{1} << 40;
        request_.maximumNewTokens = heldReplyTokens;
        request_.knobs.queueDepth = 2;
        request_.workingDirectory = work;
    }

    HeldTurn turn() {
        if (engine_) {
            return heldTurnOf(
                [this] { return engine_->start(heldChatModel().checkpoint.options.probePrompt, heldReplyTokens); });
        }
        return heldTurnOf([this] { return runner_->start(request_); });
    }

    // The turn on its own thread, which must end within a minute (a hung read or thread fails it;
    // an open that waits for a writer of `faulted` is released then, so that the test ends).
    HeldTurn boundedTurn(const fs::path& faulted) {
        auto turn = std::async(std::launch::async, [this] { return this->turn(); });
        if (turn.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the turn did not end within 60 s";
            const int writer = ::open(faulted.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        return turn.get();
    }

private:
    std::unique_ptr<RunnerChatEngine> engine_;
    std::unique_ptr<K3DecodeRunner> runner_;
    RunRequest request_;
};

// The reply over the untouched model.
const std::vector<std::int64_t>& heldReference() {
    static const std::vector<std::int64_t> ids = [] {
        TemporaryFolder work("corvane-k3-held-reference-");
        HeldTurns turns(HeldAccess::pinnedChat, {}, heldChatModel().plain->root, work.path(), {});
        const HeldTurn turn = turns.turn();
        EXPECT_EQ(turn.error, "");
        EXPECT_EQ(turn.ids.size(), static_cast<std::size_t>(heldReplyTokens));
        return turn.ids;
    }();
    return ids;
}

// What the pinned files' refusal of a file says after its path, by fault and moment: a file held
// open is found changed by its descriptor and its path; one opened again is compared as it opens.
// Run as root, a mode-000 file opens and is refused for its changed status; otherwise its open is
// denied.
std::vector<std::string> pinnedRefusalWords(const std::string& fault, bool midTurn) {
    const std::string changed = "is not the file that stood there when the chat began (";
    const std::string denied = "cannot be opened (Permission denied)";
    if (fault == "swapped") return {changed + "another file stands at its path)"};
    if (fault == "replacedByAnUnreadableFile") {
        if (midTurn) return {changed + "another file stands at its path)"};
        return {changed + "another file stands at its path)", denied};
    }
    if (fault == "truncated") return {changed + "its size was "};
    if (fault == "deleted") return {"is missing from the artifact"};
    if (fault == "fifo") return {"is a FIFO, not a regular file"};
    if (fault == "linkToDevZero") return {"is a symbolic link (or lies below one), which an artifact may not hold"};
    if (midTurn) return {changed + "it was written or its status changed)"};
    return {changed + "it was written or its status changed)", denied};
}

// The shared faults, and what else may stand at a weight file's path: objects no run may open.
const std::vector<HeldFileFault>& k3HeldFileFaults() {
    static const std::vector<HeldFileFault> faults = [] {
        std::vector<HeldFileFault> all = testing_support::heldFileFaults();
        all.push_back({"fifo", [](const fs::path& file) {
                           fs::remove(file);
                           if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
                       }});
        all.push_back({"linkToDevZero", [](const fs::path& file) {
                           fs::remove(file);
                           fs::create_symlink("/dev/zero", file);
                       }});
        return all;
    }();
    return faults;
}

// The file faulted, relative to the artifact: each is read every pass through another opening (the
// output head's first window and the first layer are read ahead in the pass before theirs).
struct HeldFile {
    std::string name;
    std::string path;
};

void PrintTo(const HeldFile& file, std::ostream* out) { *out << file.name; }

const std::vector<HeldFile>& heldFiles() {
    static const std::vector<HeldFile> files = {
        {"Embedding", "global/embed_tokens.bin"},
        {"OutputHead", "global/lm_head.bin"},
        {"DenseStream", "layer02/layer02-deterministic.bin"},
        {"FirstDenseStream", "layer00/layer00-deterministic.bin"},
        {"ExpertContainer", "layer02/layer02-w2.mxfp4tile"},
    };
    return files;
}

class K3HeldFileFaults : public ::testing::TestWithParam<std::tuple<HeldAccess, HeldFileFault, HeldFile>> {
protected:
    void SetUp() override {
        ASSERT_EQ(heldReference().size(), static_cast<std::size_t>(heldReplyTokens));
        testing_support::copyTestArtifact(heldChatModel().plain->root, artifact_);
        ASSERT_TRUE(fs::is_regular_file(faulted())) << faulted();
    }

    HeldAccess access() const { return std::get<0>(GetParam()); }
    const HeldFileFault& fault() const { return std::get<1>(GetParam()); }
    const std::string& file() const { return std::get<2>(GetParam()).path; }
    fs::path faulted() const { return artifact_ / file(); }
    fs::path work() const { return location() / "work"; }
    fs::path location() const { return folder_.path(); }

    HeldTurns turns(LogitsObserver observer = {}) const {
        return HeldTurns(access(), location(), artifact_, work(), std::move(observer));
    }

    void expectRefusedByName(const HeldTurn& turn, bool midTurn) const {
        if (access() == HeldAccess::verifiedRunner) {
            // Held, the authority finds it changed; opened again, its open is refused naming it.
            if (midTurn) {
                EXPECT_TRUE(testing_support::refusesOneOf(turn.error, {file()})) << turn.error;
            } else {
                EXPECT_TRUE(testing_support::namesOneOf(turn.error, {file()})) << turn.error;
            }
        } else {
            bool named = false;
            for (const std::string& words : pinnedRefusalWords(fault().name, midTurn)) {
                named = named || turn.error.find(faulted().string() + " " + words) != std::string::npos;
            }
            EXPECT_TRUE(named) << turn.error;
        }
        const std::vector<std::int64_t>& reference = heldReference();
        ASSERT_LE(turn.ids.size(), reference.size());
        EXPECT_TRUE(std::equal(turn.ids.begin(), turn.ids.end(), reference.begin()));
    }

    TemporaryFolder folder_{"corvane-k3-held-"};
    fs::path artifact_ = location() / "artifact";
};

TEST_P(K3HeldFileFaults, MidTurnEndsTheTurnAtTheNextPassFirstRead) {
    std::atomic<bool> applied = false;
    {
        HeldTurns held = turns([&](std::int64_t pass, const std::vector<float>&) {
            if (pass != heldFaultPass) return;
            fault().apply(faulted());
            applied = true;
        });
        const HeldTurn turn = held.boundedTurn(faulted());
        ASSERT_TRUE(applied);
        expectRefusedByName(turn, true);
        // Not after the reply: the pass after the fault is refused, the ones before it are the reply.
        EXPECT_EQ(turn.ids.size(), static_cast<std::size_t>(heldFaultPass + 1));
        EXPECT_TRUE(k3chattest::scratchFoldersIn(work()).empty());
    }
    EXPECT_TRUE(k3chattest::scratchFoldersIn(work()).empty());
}

TEST_P(K3HeldFileFaults, BetweenTurnsRefusesTheNextTurnBeforeItsFirstToken) {
    HeldTurns held = turns();
    const HeldTurn first = held.boundedTurn(faulted());
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.ids, heldReference());
    fault().apply(faulted());
    const HeldTurn second = held.boundedTurn(faulted());
    expectRefusedByName(second, false);
    EXPECT_TRUE(second.ids.empty());
    EXPECT_TRUE(k3chattest::scratchFoldersIn(work()).empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, K3HeldFileFaults,
                         ::testing::Combine(::testing::Values(HeldAccess::pinnedChat, HeldAccess::verifiedRunner),
                                            ::testing::ValuesIn(k3HeldFileFaults()), ::testing::ValuesIn(heldFiles())),
                         [](const auto& info) {
                             const HeldAccess access = std::get<0>(info.param);
                             return std::string(access == HeldAccess::pinnedChat ? "PinnedChat" : "VerifiedRunner") +
                                    std::get<1>(info.param).name + std::get<2>(info.param).name;
                         });

}  // namespace
}  // namespace corvane
