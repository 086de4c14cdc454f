// The memory dial over a generated copy of each family other than Kimi K3, as the chat prices it
// after a preparation by the family's product runtime: the Floor it offers runs a turn through the
// chat, and so does the Floor it offers for the chat's next turn; a budget it calls too small for a
// prepared turn is refused by the family's runner too, before the run starts.
#include <gtest/gtest.h>

#include <chrono>

#include "app/sample/SampleModelMemory.hpp"
#include "app/sample/SampleModelRuntime.hpp"
#include "app/samples/FamilySampleRuntimes.hpp"
#include "app/testing/ChatTurnHarness.hpp"
#include "chat/LocalFolderVerification.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "run-control/controller/PromptTurns.hpp"
#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"
#include "run-control/testing/DeepSeekV41ProductArtifact.hpp"
#include "run-control/testing/DeepSeekV4ProductArtifact.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

using testing::ChatTurnHarness;

// A family's product runtime over its generated copy, and how close below the dial's minimum for a
// prepared turn the runner still refuses it (the dial may round a figure up; it never rounds down).
struct FamilyCopy {
    ModelID model;
    ModelRuntime product;
    ArtifactReference reference;
    std::string message;
    std::uint64_t refusedWithin = 1;
    // The runner keeps the chat's model between turns and prices a later turn from what the
    // process held before it opened; the dial, pricing the process as it stands, asks more then.
    bool holdsTheChatBetweenTurns = false;
    // The payload of a sample's own files: its catalog entry then carries none of the published
    // model's figures, as a sample's does in the window (0: the published model's entry).
    std::uint64_t samplePayloadBytes = 0;
};

// The family's prepared runner, reading the verified copy (the scanned stand-in the state
// resolves carries no evidence of its own).
class FamilyVerifiedRunner final : public RunnerFacade {
public:
    FamilyVerifiedRunner(std::shared_ptr<RunnerFacade> runner, ArtifactReference verified)
        : runner_(std::move(runner)), verified_(std::move(verified)) {}
    RunnerCapabilities capabilities() const override { return runner_->capabilities(); }
    void validate(const RunRequest& request) const override { runner_->validate(onVerifiedCopy(request)); }
    RunSession start(const RunRequest& request) override { return runner_->start(onVerifiedCopy(request)); }

private:
    RunRequest onVerifiedCopy(RunRequest request) const {
        request.artifact = verified_;
        return request;
    }
    std::shared_ptr<RunnerFacade> runner_;
    ArtifactReference verified_;
};

ModelRuntime familyRuntimeOverCopy(const FamilyCopy& copy) {
    ModelRuntime runtime = copy.product;
    runtime.artifactCompatibility = [](const ArtifactIndexIdentity&) { return true; };
    runtime.preparation = [product = copy.product, reference = copy.reference](
                              const ArtifactReference&, const Conversation& conversation,
                              const std::optional<std::filesystem::path>& sessionFile) {
        PreparedModelRuntime prepared = product.preparation(reference, conversation, sessionFile);
        prepared.runner = std::make_shared<FamilyVerifiedRunner>(prepared.runner, reference);
        return prepared;
    };
    return runtime;
}

// The request the chat's turn of `conversation` sends at `budgetBytes`, and the runner the family's
// runtime prepares for it.
struct FamilyTurn {
    PreparedModelRuntime prepared;
    RunRequest request;
    TemporaryFolder working{"corvane-family-dial-"};
};

std::unique_ptr<FamilyTurn> familyTurn(const FamilyCopy& copy, Conversation conversation, std::uint64_t budgetBytes) {
    conversation.settings.memoryBudgetBytes = budgetBytes;
    auto turn = std::make_unique<FamilyTurn>();
    turn->prepared = copy.product.preparation(copy.reference, conversation, std::nullopt);
    turn->request.model = copy.model;
    turn->request.artifact = copy.reference;
    turn->request.prompt = Prompt::tokenIDs(makePrompt(conversation, std::nullopt, *turn->prepared.tokenizer).tokenIDs);
    turn->request.memoryBudgetBytes = budgetBytes;
    turn->request.maximumNewTokens = conversation.settings.maximumNewTokens;
    turn->request.workingDirectory = turn->working.path();
    return turn;
}

// The error the family's runner ends the turn with when asked directly at `budgetBytes`, or none
// when it ran to its end.
std::optional<std::string> familyRunnerRefusal(const FamilyCopy& copy, const Conversation& conversation,
                                               std::uint64_t budgetBytes) {
    const auto turn = familyTurn(copy, conversation, budgetBytes);
    try {
        turn->prepared.runner->validate(turn->request);
        RunSession session = turn->prepared.runner->start(turn->request);
        while (session.events.next()) {}
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

Conversation familyWithMessage(Conversation conversation, const std::string& text) {
    Message message;
    message.id = Uuid::random();
    message.role = Message::Role::user;
    message.text = text;
    conversation.append(message);
    return conversation;
}

// Presses nothing but sets what the dial's Floor preset sets, then sends through the chat.
void familySendAtTheFloor(ChatTurnHarness& h, const FamilyCopy& copy, const Uuid& id) {
    // Typed in the composer first, so that the dial prices the turn it holds.
    h.model->setDraft(copy.message, id);
    const std::optional<BudgetPlan> plan = h.model->budgetPlan(*h.model->conversation(id));
    ASSERT_TRUE(plan);
    h.model->setMemoryBudget(plan->budgetBytesFor(BudgetPlan::Preset::floor), id);
    const std::size_t before = h.model->conversation(id)->messages.size();
    h.model->sendPrompt(copy.message, id);
    ASSERT_FALSE(h.model->runPreparationError(id)) << *h.model->runPreparationError(id);
    ASSERT_TRUE(
        h.harness.main.pumpUntil([&] { return !h.model->runningConversationID.get(); }, std::chrono::minutes(5)));
    h.harness.settle();
    const Conversation ran = *h.model->conversation(id);
    ASSERT_EQ(ran.messages.size(), before + 2) << "the turn at the Floor ran";
    EXPECT_FALSE(ran.messages.back().namedError) << *ran.messages.back().namedError;
}

void familyDialAgreesWithItsRunner(const FamilyCopy& copy) {
    ChatTurnHarness h(
        true, [&copy](ChatTurnHarness&) { return familyRuntimeOverCopy(copy); }, nullptr, copy.model);
    if (copy.samplePayloadBytes != 0) {
        ModelCatalogSnapshot snapshot = testing::AppStateHarness::fixtureSnapshot({copy.model});
        snapshot.models.front().payloadBytes = copy.samplePayloadBytes;
        h.model->applyCatalogSnapshot(snapshot);
    }
    const Uuid id = h.addChat();
    h.model->setMaximumNewTokens(2, id);
    // The copy's figures, as the chat's first preparation records them.
    h.model->recordPreparedRuntime(
        copy.product.preparation(copy.reference, familyWithMessage(*h.model->conversation(id), copy.message),
                                 std::nullopt),
        copy.model);

    // A turn prepared as a send prepares it: at the dial's minimum for it the runner runs it; below
    // it by more than the dial rounds, the dial refuses and so does the runner, before it runs.
    const auto checkMinimum = [&](bool below) {
        // Prepared at an ample budget, so that the preparation prices the turn's own prompt.
        Conversation next = familyWithMessage(*h.model->conversation(id), copy.message);
        next.settings.memoryBudgetBytes = h.model->device().processMemoryBudgetBytes / 2;
        ASSERT_NO_THROW((void)h.model->prepareTurn(next, std::nullopt));
        const std::optional<BudgetPlan> plan = h.model->budgetPlan(next);
        ASSERT_TRUE(plan);
        const std::uint64_t minimum = plan->profile.planMinimumBytes();
        const std::optional<std::string> atMinimum = familyRunnerRefusal(copy, next, minimum);
        EXPECT_FALSE(atMinimum) << "the runner refused the dial's minimum of " << minimum << " bytes: " << *atMinimum;
        Conversation short_ = next;
        short_.settings.memoryBudgetBytes = minimum - 1;
        EXPECT_FALSE(h.model->canSend(short_)) << "the dial calls " << minimum - 1 << " too small";
        if (!below) return;
        const std::uint64_t tooSmall = minimum - copy.refusedWithin;
        EXPECT_TRUE(familyRunnerRefusal(copy, next, tooSmall))
            << "the runner ran a turn at " << tooSmall << " bytes, below the dial's minimum of " << minimum;
    };
    if (copy.holdsTheChatBetweenTurns) {
        SCOPED_TRACE("before the chat's first turn");
        checkMinimum(true);
        if (::testing::Test::HasFatalFailure()) return;
    }

    // The Floor the dial offers runs the turn, and the Floor it offers after it runs the next one.
    familySendAtTheFloor(h, copy, id);
    if (::testing::Test::HasFatalFailure()) return;
    familySendAtTheFloor(h, copy, id);
    if (::testing::Test::HasFatalFailure()) return;
    SCOPED_TRACE("after two turns");
    checkMinimum(!copy.holdsTheChatBetweenTurns);
}

TEST(FamilyDial, DeepSeekV4AgreesWithItsRunner) {
    const runtimetesting::V4ProductArtifact artifact;
    familyDialAgreesWithItsRunner({ModelID::deepseekV4Flash, makeDeepSeekV4Runtime(), artifact.reference(), "x"});
}

// The Qwen4 dial prices the turn's positions up to a page of state above what the runner admits,
// and counts what the process holds in whole steps with one to grow by.
TEST(FamilyDial, Qwen4AgreesWithItsRunner) {
    {
        const qwen4runtesting::Tree tree(qwen4runtesting::chatPresetTree());
        const Qwen4RunSettings run = tree.settings(std::nullopt);
        ArtifactReference reference;
        reference.root = tree.authority->rootURL();
        reference.runtimeAuthority = tree.authority;
        familyDialAgreesWithItsRunner(
            {ModelID::qwen4_35bA3b, makeQwen4Runtime({run.source, run.publication, run.rankFile}), reference,
             "hello there", (64ull << 10) + 2 * SampleModelMemory::residentGrowthAllowanceBytes, true});
    }
}

// The product V4.1 runner knows only the released Engram hash geometry, which a generated copy's
// vocabulary cannot produce, so no turn of the copy runs through the chat; the runner's admission
// agrees with the dial on both sides of its minimum.
TEST(FamilyDial, DeepSeekV41AdmitsWhatTheDialOffers) {
    const runtimetesting::V41ProductArtifact artifact;
    const FamilyCopy copy{ModelID::deepseekV41Flash, makeDeepSeekV41Runtime(), artifact.reference(), "hello"};
    ChatTurnHarness h(
        true, [&copy](ChatTurnHarness&) { return familyRuntimeOverCopy(copy); }, nullptr, copy.model);
    const Uuid id = h.addChat();
    h.model->setMaximumNewTokens(2, id);
    const Conversation next = familyWithMessage(*h.model->conversation(id), copy.message);
    ASSERT_NO_THROW((void)h.model->prepareTurn(next, std::nullopt));
    const std::optional<BudgetPlan> plan = h.model->budgetPlan(next);
    ASSERT_TRUE(plan);
    const std::uint64_t minimum = plan->profile.planMinimumBytes();
    for (const std::uint64_t budget : {plan->budgetBytesFor(BudgetPlan::Preset::floor), minimum}) {
        const auto turn = familyTurn(copy, next, budget);
        EXPECT_NO_THROW(turn->prepared.runner->validate(turn->request)) << "the runner admits " << budget;
    }
    Conversation short_ = next;
    short_.settings.memoryBudgetBytes = minimum - 1;
    EXPECT_FALSE(h.model->canSend(short_));
    const auto turn = familyTurn(copy, next, minimum - 1);
    EXPECT_THROW(turn->prepared.runner->validate(turn->request), RunError) << "the runner refuses " << minimum - 1;
}

// The runnable V4.1 chat preset of seed 9, which the window runs as the V4.1 sample beside the V4
// chat preset (`scripts/run.sh --family v41` and `--family v4` prepare the same).
std::filesystem::path sampleV41ChatArtifact() {
    static const std::filesystem::path folder = [] {
        v41generator::V41TinyOptions options;
        options.preset = v41generator::V41TinyPreset::chat;
        options.seed = 9;
        options.runnable = true;
        const testing_support::TestArtifactKey key{"v41-window-sample", "chat seed 9 runnable members 2"};
        return testing_support::cachedTestArtifact(key, [&](const std::filesystem::path& into) {
            v41generator::writeV41TinyArtifact(v41generator::planV41TinyArtifact(options), into);
        });
    }();
    return folder;
}

// A writable copy of a generated artifact verified as it stands, and the sample runtime of its
// record (the copy under the source its index names, as the sample's preparation records it).
struct SampleCopy {
    TemporaryFolder location{"corvane-family-sample-dial-"};
    std::string folder = location.file("artifact");
    LocalFolderVerification verified;

    SampleCopy(const std::filesystem::path& generated, const ModelID& model)
        : verified((testing_support::copyTestArtifact(generated, folder),
                    verifyFolderAsItStands(folder, model, {}, testing_support::FixedVolumeProbes{}))) {}

    FamilyCopy familyCopy(const ModelID& model, std::string message) const {
        SampleModelRecord record;
        record.model = model;
        record.artifact = "";
        record.repository = verified.authority->evidence().repository;
        ArtifactReference reference;
        reference.root = verified.authority->rootURL();
        reference.runtimeAuthority = verified.authority;
        FamilyCopy copy{model, makeFamilySampleRuntime(record, folder, sampleModelMaximumNewTokens), reference,
                        std::move(message)};
        copy.samplePayloadBytes = verified.bytes;
        return copy;
    }
};

// The DeepSeek samples' dial asks for the least budget their runner admits a turn at: the Floor it
// offers runs each of two turns, and for the next turn the runner runs it at the dial's minimum and
// refuses it a byte below.
TEST(FamilyDial, TheDeepSeekSamplesAdmitWhatTheirDialOffers) {
    struct Row {
        ModelID model;
        std::function<std::filesystem::path()> generated;
    };
    for (const Row& row : {Row{ModelID::deepseekV4Flash, testing_v4::chatPresetArtifact},
                           Row{ModelID::deepseekV41Flash, sampleV41ChatArtifact}}) {
        SCOPED_TRACE(row.model.rawValue);
        const SampleCopy sample(row.generated(), row.model);
        familyDialAgreesWithItsRunner(sample.familyCopy(row.model, "hello there"));
    }
}

}  // namespace
}  // namespace corvane
