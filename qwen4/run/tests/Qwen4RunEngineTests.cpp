#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/testing/Qwen4ChatFiles.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/run/Qwen4RunEngine.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t seed = 5;
const std::string publicationRepository = "selvarek/Qwen4-test-corvane";
const std::string publicationRevision = "0123456789abcdef0123456789abcdef01234567";

fs::path generatedTree() {
    return testing_support::cachedTestArtifact({"qwen4-run-engine", "tiny model chat seed 5 v1"},
                                               [](const fs::path& folder) {
                                                   qwen4testing::TinyContainerOptions options;
                                                   options.seed = seed;
                                                   options.chatFiles = true;
                                                   options.modelTensors = true;
                                                   qwen4testing::writeTinyContainer(folder.string(), options);
                                               });
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The generated tree at "<location>/qwen4" under a local publication, admitted by its own digests.
struct Tree {
    fs::path location;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;

    Tree() {
        static std::atomic<int> counter{0};
        location = fs::temp_directory_path() /
                   ("qwen4-run-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(location);
        testing_support::copyTestArtifact(generatedTree(), location / "qwen4");
        const std::string manifest = fileText(generatedTree() / "manifest.json");
        authority = testing_support::authorityOverTree(location.string(), {"qwen4"}, [&](ArtifactVerificationEvidence& e) {
            e.model = ModelID::qwen4_35bA3b;
            e.repository = {publicationRepository, publicationRevision};
            e.index = *ArtifactIndexIdentity::containerManifest(manifest);
        });
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(location, ignored);
    }

    Qwen4RunSettings settings(std::optional<Qwen4ChatContext> chat) const {
        Qwen4RunSettings s;
        s.chat = std::move(chat);
        s.policy = Qwen4MemoryPolicy::mac(4'000'000'000);
        s.policy.transientExecutionBytes = 1'000;
        s.policy.mlxCacheBytes = 1'000;
        s.source = {"corvane/tiny-qwen4", qwen4testing::seededRevision(seed)};
        s.publication = {publicationRepository, publicationRevision};
        s.stopTokenIDs = {qwen4testing::tinyVocabulary - 1, qwen4testing::tinyVocabulary - 2};
        const nlohmann::json m = nlohmann::json::parse(fileText(generatedTree() / "manifest.json"));
        const auto& entry = m["metadata_files"]["tiktoken.model"];
        s.rankFile = Qwen4TokenizerFileIdentity{entry["bytes"].get<std::uint64_t>(), entry["sha256"].get<std::string>()};
        return s;
    }

    RunRequest request(std::vector<std::int64_t> ids, std::uint64_t budget = 3'000'000'000) const {
        RunRequest r;
        r.model = ModelID::qwen4_35bA3b;
        r.artifact.root = authority->rootURL();
        r.artifact.runtimeAuthority = authority;
        r.prompt = Prompt::tokenIDs(std::move(ids));
        r.memoryBudgetBytes = budget;
        r.maximumNewTokens = 3;
        return r;
    }
};

struct Outcome {
    std::vector<std::string> events;
    std::optional<RunSummary> summary;
    std::optional<RunError> error;
};

Outcome run(const Tree& tree, RunRequest request, std::optional<Qwen4ChatContext> chat) {
    auto [events, continuation] = AsyncStream<RunEvent>::make();
    Qwen4RunEngine engine(std::move(request), RunHandleID::random(), tree.settings(std::move(chat)),
                          std::make_shared<RunCancellationLatch>(), continuation, std::chrono::system_clock::now());
    engine.runOnDecodeThread();
    Outcome outcome;
    try {
        while (auto event = events.next()) {
            if (const auto* p = event->as<RunEvent::Phase>()) outcome.events.push_back("phase " + p->phase.detail);
            if (const auto* l = event->as<RunEvent::Log>()) outcome.events.push_back("log " + l->line.substr(0, 7));
            if (event->as<RunEvent::Accepted>()) outcome.events.push_back("accepted");
            if (const auto* t = event->as<RunEvent::Token>()) outcome.events.push_back("token " + std::to_string(t->token.index));
            if (event->as<RunEvent::Telemetry>()) outcome.events.push_back("telemetry");
            if (const auto* f = event->as<RunEvent::Finished>()) {
                outcome.events.push_back("finished");
                outcome.summary = f->summary;
            }
        }
    } catch (const RunError& error) {
        outcome.error = error;
    }
    return outcome;
}

Qwen4ChatContext chat(const std::string& before, const std::string& through, std::vector<std::int64_t> continuation) {
    Qwen4ChatContext c;
    c.conversationID = "conversation-1";
    c.historyKeyBeforeUser = before;
    c.historyKeyThroughUser = through;
    c.continuationTokenIDs = std::move(continuation);
    c.decodeAnswer = [](const std::vector<std::int64_t>& ids) { return "answer of " + std::to_string(ids.size()); };
    return c;
}

bool hasLine(const RunSummary& s, const std::string& text) {
    return std::any_of(s.lines.begin(), s.lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class Qwen4RunEngineTest : public ::testing::Test {
protected:
    void SetUp() override { Qwen4HeldConversations::releaseAll(); }
    void TearDown() override { Qwen4HeldConversations::releaseAll(); }
};

TEST_F(Qwen4RunEngineTest, AGoldenEventOrderWithoutAChatHoldsNothing) {
    const Tree tree;
    const auto outcome = run(tree, tree.request({3, 4, 5, 6, 7}), std::nullopt);
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    ASSERT_TRUE(outcome.summary);
    std::vector<std::string> expected{"phase opening the container", "log plan: e", "phase loading everything",
                                      "log streams", "accepted", "phase pass 1 of 1"};
    const auto n = outcome.summary->tokenIDs.size();
    for (std::size_t i = 0; i < n; ++i) {
        expected.push_back("token " + std::to_string(i));
        expected.push_back("telemetry");
        if (i == 0) expected.push_back("phase token 1");
    }
    expected.push_back("finished");
    EXPECT_EQ(outcome.events, expected);
    EXPECT_FALSE(Qwen4HeldConversations::heldConversationID());
    EXPECT_TRUE(hasLine(*outcome.summary, "budget: added "));
}

TEST_F(Qwen4RunEngineTest, TheNextTurnContinuesFromTheHeldState) {
    const Tree tree;
    const std::string root = Qwen4ChatHistory::rootKey("off");
    const std::string user1 = Qwen4ChatHistory::key(root, "user", "one");
    const auto first = run(tree, tree.request({3, 4, 5, 6, 7}), chat(root, user1, {9, 10}));
    ASSERT_TRUE(first.summary) << (first.error ? first.error->what() : "no summary");
    EXPECT_EQ(Qwen4HeldConversations::heldConversationID(), "conversation-1");

    const std::string afterAnswer = Qwen4ChatHistory::key(user1, "assistant",
                                                          "answer of " + std::to_string(first.summary->tokenIDs.size()));
    const auto second = run(tree, tree.request({1, 2, 3, 4, 5, 6, 7, 8}),
                            chat(afterAnswer, Qwen4ChatHistory::key(afterAnswer, "user", "two"), {9, 10}));
    ASSERT_TRUE(second.summary) << (second.error ? second.error->what() : "no summary");
    EXPECT_TRUE(hasLine(*second.summary, "continued from the held state"));
    EXPECT_TRUE(hasLine(*second.summary, "turn 2: fed "));
    // No loading phase: the held model stays.
    EXPECT_EQ(std::count(second.events.begin(), second.events.end(), "phase loading everything"), 0);

    // A history that does not match is prefilled again.
    const auto third = run(tree, tree.request({1, 2, 3}), chat(root, user1, {9, 10}));
    ASSERT_TRUE(third.summary);
    EXPECT_TRUE(hasLine(*third.summary, "the held state does not continue this history; it is prefilled again"));
    EXPECT_TRUE(hasLine(*third.summary, "prefilled from the conversation"));
    EXPECT_TRUE(hasLine(*third.summary, "turn 1: fed 3 ids"));
}

TEST_F(Qwen4RunEngineTest, Refusals) {
    const Tree tree;
    const auto small = run(tree, tree.request({3, 4, 5}, 10), std::nullopt);
    ASSERT_TRUE(small.error);
    EXPECT_TRUE(std::holds_alternative<RunError::BudgetBelowMinimum>(small.error->errorCase())) << small.error->what();
    EXPECT_FALSE(small.summary);
    auto text = tree.request({1});
    text.prompt = Prompt::text("hello");
    const auto refused = run(tree, text, std::nullopt);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, RunError(RunError::PromptNotSupported{"Qwen4 takes token ids"}));
}

}  // namespace
}  // namespace corvane
