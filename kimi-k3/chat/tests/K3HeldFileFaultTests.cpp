// A K3 weight file swapped, truncated, deleted or made unreadable while a chat's turn holds it open,
// or between two turns: the turn ends at the first read of it after the fault (the embedding and the
// output head, a layer's dense stream, an expert container), in the pinned files' words naming it,
// its reply a prefix of the unfaulted reply, within seconds, and no scratch folder stays behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kimi-k3/chat/RunnerChatEngine.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "verification/testing/HeldFileFaults.hpp"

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

std::set<std::string> heldScratchFoldersIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("k3-")) names.insert(name);
    }
    return names;
}

struct HeldTurn {
    std::vector<std::int64_t> ids;
    std::string error;
};

HeldTurn heldTurn(RunnerChatEngine& engine) {
    HeldTurn turn;
    try {
        RunSession session = engine.start(heldChatModel().checkpoint.options.probePrompt, heldReplyTokens);
        while (auto event = session.events.next()) {
            if (const auto* token = event->as<RunEvent::Token>()) turn.ids.push_back(token->token.tokenID);
        }
    } catch (const std::exception& error) {
        turn.error = error.what();
    }
    return turn;
}

RunnerChatEngineOptions heldEngineOptions(const fs::path& artifact, const fs::path& work) {
    RunnerChatEngineOptions options;
    options.artifactRoot = artifact.string();
    options.workingDirectory = work.string();
    options.budgetBytes = std::uint64_t{1} << 40;
    options.minimumBudgetBytes = 1;
    options.maximumNewTokens = heldReplyTokens;
    options.queueDepth = 2;
    options.uncachedReads = false;
    return options;
}

// The reply over the untouched model.
const std::vector<std::int64_t>& heldReference() {
    static const std::vector<std::int64_t> ids = [] {
        TemporaryFolder work("corvane-k3-held-reference-");
        RunnerChatEngine engine(heldEngineOptions(heldChatModel().plain->root, work.path()));
        const HeldTurn turn = heldTurn(engine);
        EXPECT_EQ(turn.error, "");
        EXPECT_EQ(turn.ids.size(), static_cast<std::size_t>(heldReplyTokens));
        return turn.ids;
    }();
    return ids;
}

// What the refusal of a file says after its path, by fault and moment: a file held open is found
// changed by its descriptor and its path; one opened again is compared as it opens. Run as root, a
// mode-000 file opens and is refused for its changed status; otherwise its open is denied.
std::vector<std::string> refusalWords(const std::string& fault, bool midTurn) {
    const std::string changed = "is not the file that stood there when the chat began (";
    if (fault == "swapped" || fault == "replacedByAnUnreadableFile") {
        if (fault == "replacedByAnUnreadableFile" && !midTurn) {
            return {changed + "another file stands at its path)", "cannot be opened (Permission denied)"};
        }
        return {changed + "another file stands at its path)"};
    }
    if (fault == "truncated") return {changed + "its size was "};
    if (fault == "deleted") return {"is missing from the artifact"};
    if (midTurn) return {changed + "it was written or its status changed)"};
    return {changed + "it was written or its status changed)", "cannot be opened (Permission denied)"};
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
        // Its layer is read ahead for the next pass as the pass before ends.
        {"FirstDenseStream", "layer00/layer00-deterministic.bin"},
        {"ExpertContainer", "layer02/layer02-w2.mxfp4tile"},
    };
    return files;
}

class K3HeldFileFaults : public ::testing::TestWithParam<std::tuple<HeldFileFault, HeldFile>> {
protected:
    void SetUp() override {
        ASSERT_EQ(heldReference().size(), static_cast<std::size_t>(heldReplyTokens));
        testing_support::copyTestArtifact(heldChatModel().plain->root, artifact_);
        ASSERT_TRUE(fs::is_regular_file(faulted())) << faulted();
    }

    const HeldFileFault& fault() const { return std::get<0>(GetParam()); }
    fs::path faulted() const { return artifact_ / std::get<1>(GetParam()).path; }
    fs::path work() const { return fs::path(folder_.path()) / "work"; }

    // The turn on its own thread, which must end within a minute (a hung read or thread fails it).
    static HeldTurn boundedTurn(RunnerChatEngine& engine) {
        auto turn = std::async(std::launch::async, [&engine] { return heldTurn(engine); });
        if (turn.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the turn did not end within 60 s";
        }
        return turn.get();
    }

    void expectRefusedByName(const HeldTurn& turn, bool midTurn) const {
        bool named = false;
        for (const std::string& words : refusalWords(fault().name, midTurn)) {
            named = named || turn.error.find(faulted().string() + " " + words) != std::string::npos;
        }
        EXPECT_TRUE(named) << turn.error;
        const std::vector<std::int64_t>& reference = heldReference();
        ASSERT_LE(turn.ids.size(), reference.size());
        EXPECT_TRUE(std::equal(turn.ids.begin(), turn.ids.end(), reference.begin()));
    }

    TemporaryFolder folder_{"corvane-k3-held-"};
    fs::path artifact_ = fs::path(folder_.path()) / "artifact";
};

TEST_P(K3HeldFileFaults, MidTurnEndsTheTurnAtTheNextPassFirstRead) {
    std::atomic<bool> applied = false;
    RunnerChatEngineOptions options = heldEngineOptions(artifact_, work());
    options.logitsObserver = [&](std::int64_t pass, const std::vector<float>&) {
        if (pass != heldFaultPass) return;
        fault().apply(faulted());
        applied = true;
    };
    {
        RunnerChatEngine engine(options);
        const HeldTurn turn = boundedTurn(engine);
        ASSERT_TRUE(applied);
        expectRefusedByName(turn, true);
        // Not after the reply: the pass after the fault is refused, the ones before it are the reply.
        EXPECT_EQ(turn.ids.size(), static_cast<std::size_t>(heldFaultPass + 1));
        EXPECT_TRUE(heldScratchFoldersIn(work()).empty());
    }
    EXPECT_TRUE(heldScratchFoldersIn(work()).empty());
}

TEST_P(K3HeldFileFaults, BetweenTurnsRefusesTheNextTurnBeforeItsFirstToken) {
    RunnerChatEngine engine(heldEngineOptions(artifact_, work()));
    const HeldTurn first = boundedTurn(engine);
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.ids, heldReference());
    fault().apply(faulted());
    const HeldTurn second = boundedTurn(engine);
    expectRefusedByName(second, false);
    EXPECT_TRUE(second.ids.empty());
    EXPECT_TRUE(heldScratchFoldersIn(work()).empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, K3HeldFileFaults,
                         ::testing::Combine(::testing::ValuesIn(testing_support::heldFileFaults()),
                                            ::testing::ValuesIn(heldFiles())),
                         [](const auto& info) { return std::get<0>(info.param).name + std::get<1>(info.param).name; });

}  // namespace
}  // namespace corvane
