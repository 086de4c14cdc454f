// One chat turn end to end over a generated tiny Kimi K3 model: the prompt is sent in a chat, the
// K3 product runtime prepares it from a verified copy, the K3 runner answers, and the stored reply
// carries the reference's greedy token ids; the turn's trace lines parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/testing/ChatTurnHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "run-control/runtimes/K3ProductRuntime.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "run-control/testing/K3ProductArtifact.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ChatTurnHarness;

constexpr const char* k3ChatPrompt = "the cat sat";

// The unit preset with the product vocabulary (its trained tokens first, fillers up to 163,584
// ranks) whose probe prompt is the chat template's encoding of the one prompt this test sends.
struct K3ChatModel {
    std::string rankFileText;
    k3generator::PublishedTinyK3 published;
};

const K3ChatModel& k3ChatModel() {
    static const K3ChatModel model = [] {
        auto options = k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 1);
        options.baseTokens = runtimetesting::k3RankedTokens(options.baseTokens, K3ProductTokenizer::rankedTokenCount);
        options.config.vocabSize = K3ProductTokenizer::rankedTokenCount + TikTokenVocabulary::specialTokenCount;
        K3ChatModel built;
        built.rankFileText = runtimetesting::k3RankFileText(options.baseTokens);
        const TikTokenVocabulary vocabulary(built.rankFileText);
        K3NoThinkingChatPrompt prompt;
        prompt.messages.emplace_back(K3ChatRole::user, k3ChatPrompt);
        prompt.addAssistantGenerationPrefix = true;
        options.probePrompt = prompt.encode(vocabulary);
        built.published = k3generator::cachedPublishedTinyK3(options, k3generator::PublishedArtifactKinds::plain);
        return built;
    }();
    return model;
}

// A writable copy of the plain artifact with the product tokenizer files, verified as it stands.
struct K3ChatArtifact {
    TemporaryFolder location{"corvane-app-k3-chat-"};
    fs::path preparation = fs::path(location.path()) / "runtime-preparation";
    ArtifactReference reference;

    K3ChatArtifact() {
        const auto& model = k3ChatModel();
        const fs::path artifact = fs::path(location.path()) / "k3";
        testing_support::copyTestArtifact(fs::path(model.published.checkpoint.folder) / k3generator::plainArtifactFolder,
                                          artifact);
        const ArtifactIndexIdentity index = runtimetesting::writeK3TokenizerFiles(artifact.string(), model.rankFileText, false);
        reference = runtimetesting::k3ArtifactReference(location.path(), {"k3"}, index, false);
    }
};

// The stated-scale runner without the pin-plan switch (the tiny model's plan would pin tiers that a
// stated run does not honour) reading the verified copy: the scanned stand-in copy the state
// resolves carries no verification evidence of its own.
class K3ChatStatedRunner final : public RunnerFacade {
public:
    explicit K3ChatStatedRunner(ArtifactReference verified) : verified_(std::move(verified)) {}
    RunnerCapabilities capabilities() const override {
        RunnerCapabilities capabilities = runner_.capabilities();
        capabilities.supportsPinPlan = false;
        return capabilities;
    }
    void validate(const RunRequest& request) const override { runner_.validate(onVerifiedCopy(request)); }
    RunSession start(const RunRequest& request) override { return runner_.start(onVerifiedCopy(request)); }

private:
    RunRequest onVerifiedCopy(RunRequest request) const {
        request.artifact = verified_;
        return request;
    }
    ArtifactReference verified_;
    K3DecodeRunner runner_{K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw};
};

TEST(K3ChatTurn, ASentPromptIsAnsweredWithTheReferencesGreedyIds) {
    const auto& model = k3ChatModel();
    const std::vector<std::int64_t>& greedy = model.published.checkpoint.probe.greedyIds;
    K3ChatArtifact artifact;
    // The product runtime prepares the verified copy; the product scale refuses so small a model, so
    // the prepared turn runs on the same runner at a stated scale.
    ChatTurnHarness h(true, [&](ChatTurnHarness&) {
        ModelRuntime product = makeK3Runtime(false, artifact.preparation);
        ModelRuntime runtime = product;
        runtime.capabilities.maximumNewTokens = static_cast<std::int64_t>(greedy.size());
        runtime.artifactCompatibility = [](const ArtifactIndexIdentity&) { return true; };
        runtime.preparation = [&artifact, product](const ArtifactReference&, const Conversation& conversation,
                                                   const std::optional<fs::path>& sessionFile) {
            PreparedModelRuntime prepared = product.preparation(artifact.reference, conversation, sessionFile);
            prepared.runner = std::make_shared<K3ChatStatedRunner>(artifact.reference);
            prepared.workingSetReserveBytes = nullptr;
            return prepared;
        };
        return runtime;
    });
    const Uuid id = h.addChat();
    h.model->setMaximumNewTokens(static_cast<std::int64_t>(greedy.size()), id);
    h.model->setMemoryBudget(h.model->device().processMemoryBudgetBytes, id);
    h.model->sendPrompt(k3ChatPrompt, id);
    ASSERT_FALSE(h.model->runPreparationError(id)) << *h.model->runPreparationError(id);
    ASSERT_FALSE(h.model->conversation(id)->messages.empty()) << "the prompt was not sent";
    if (!h.model->runningConversationID.get())
        FAIL() << "refused at start: " << h.model->conversation(id)->messages.back().namedError.value_or("(none)");
    ASSERT_TRUE(h.harness.main.pumpUntil([&] { return !h.model->runningConversationID.get(); }, std::chrono::minutes(5)));
    h.harness.settle();

    // The reply as stored on disk.
    const Conversation stored = conversationFromDocumentText(h.documentText(id));
    ASSERT_EQ(stored.messages.size(), 2u);
    const Message& reply = stored.messages.back();
    ASSERT_FALSE(reply.namedError) << *reply.namedError;
    ASSERT_FALSE(reply.tokenIDs.empty());
    ASSERT_LE(reply.tokenIDs.size(), greedy.size());
    // A framing token may end the run before the reference's last step; every id up to there is the
    // reference's.
    EXPECT_EQ(reply.tokenIDs,
              std::vector<std::int64_t>(greedy.begin(), greedy.begin() + static_cast<std::ptrdiff_t>(reply.tokenIDs.size())));
    ASSERT_TRUE(reply.telemetry);
    EXPECT_EQ(reply.telemetry->model, ModelID::kimiK3);

    // Every line of the turn's trace is a JSON object with a kind, the first a start line.
    const auto trace = h.model->lastRunRecordFile(id);
    ASSERT_TRUE(trace);
    std::ifstream file(trace->path);
    std::string line;
    std::vector<std::string> kinds;
    while (std::getline(file, line)) kinds.push_back(StrictReader::parse(line).string("kind"));
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), "start");
    EXPECT_EQ(kinds.back(), "end");
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "token"), kinds.end());
}

}  // namespace
}  // namespace corvane
