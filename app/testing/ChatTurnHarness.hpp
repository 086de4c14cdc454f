// A state object that can run chat turns without a model: the Kimi K3 catalog entry, a registered
// runtime whose preparation hands out a byte tokenizer and a scripted runner (the test yields the
// run's events), and an installed, fully verified copy in a mounted location without a bookmark.
#pragma once

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/AppStateHarness.hpp"
#include "run-control/testing/ScriptedRunner.hpp"

namespace corvane::testing {

// One token per byte of every turn's text: ids are the byte values; decoding maps them back.
class ByteTokenizer final : public PromptTokenizing {
public:
    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override {
        if (failure) std::rethrow_exception(failure);
        std::vector<std::int64_t> ids;
        for (const PromptTurn& turn : turns)
            for (const unsigned char byte : turn.text) ids.push_back(byte);
        return ids;
    }
    std::string decode(const std::vector<std::int64_t>& ids) const override {
        std::string text;
        for (const std::int64_t id : ids) text += static_cast<char>(id);
        return text;
    }
    std::string provenance() const override { return "byte tokenizer"; }
    bool appliesChatTemplate() const override { return false; }

    std::exception_ptr failure;
};

// A scripted runner that can look at the world when it is asked to validate.
class ChatTurnRunner final : public testing_support::ScriptedRunner {
public:
    std::function<void(const RunRequest&)> onValidate;
    void validate(const RunRequest& request) const override {
        if (onValidate) onValidate(request);
        ScriptedRunner::validate(request);
    }
};

struct ChatTurnHarness {
    AppStateHarness harness;
    std::shared_ptr<ByteTokenizer> tokenizer = std::make_shared<ByteTokenizer>();
    // The tokenizer preparations hand out: the byte tokenizer unless another is set.
    std::shared_ptr<const PromptTokenizing> preparedTokenizer;
    std::shared_ptr<ChatTurnRunner> runner = std::make_shared<ChatTurnRunner>();
    std::shared_ptr<AppModel> model;
    ModelID modelID = ModelID::kimiK3;

    // What the next preparation hands out or throws.
    std::exception_ptr preparationFailure;
    std::optional<std::int64_t> promptTokenCeiling;
    PreparedArtifactRuntimeInspection::WorkingSetReserve workingSetReserve;
    std::optional<std::filesystem::path> lastSessionFile;
    int preparations = 0;

    // The runtime registered for the model: the scripted one unless `makeRuntime` gives another.
    std::function<ModelRuntime(ChatTurnHarness&)> makeRuntime;

    // `store`, when given, keeps the chats (its folder's parent then holds sessions and traces).
    // `chatModel` is the catalog entry the chats use and the runtime is registered for.
    explicit ChatTurnHarness(bool persistent = true, std::function<ModelRuntime(ChatTurnHarness&)> runtimeFactory = {},
                             std::shared_ptr<ConversationStore> store = nullptr, ModelID chatModel = ModelID::kimiK3)
        : modelID(std::move(chatModel)), makeRuntime(std::move(runtimeFactory)) {
        harness.persistentConversations = persistent;
        harness.arguments.conversationStore = std::move(store);
        if (!persistent) harness.arguments.conversationStorageError = "Conversation storage could not be opened";
        harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({modelID});
        harness.context.currentDevice = [] {
            DeviceProfile profile;
            profile.platform = Platform::linux_;
            profile.processMemoryBudgetBytes = 4ull << 40;
            return profile;
        };
        harness.arguments.runtimes = std::make_shared<ModelRuntimeRegistry>(std::vector<ProductModelRuntimeProvider>{
            {modelID, [this] { return makeRuntime ? makeRuntime(*this) : runtime(); }}});
        harness.arguments.installed = InstalledModels::make(
            harness.storage, ModelCatalogSnapshot{},
            std::make_shared<UserDefaultsVerificationLedger>(std::make_shared<InMemoryUserDefaults>(), "verification."),
            {&harness.main, harness.workers});
        harness.arguments.installed->setScanOperation(
            [this](StorageManaging&, const ModelCatalogSnapshot&, const std::shared_ptr<ArtifactVerificationLedger>&) {
                return copyReport();
            });
        harness.arguments.installed->setReport(copyReport());
        model = harness.make();
        model->installed()->setReport(copyReport());
    }

    std::string copyRoot() const { return harness.dataRoot.path() + "/models/kimi-k3"; }

    DiscoveryReport copyReport() const {
        DiscoveredArtifact copy;
        copy.rootPath = copyRoot();
        copy.locationPath = harness.dataRoot.path() + "/models";
        copy.model = modelID;
        copy.fileCount = 1;
        copy.expectedFileCount = 1;
        copy.verification = ArtifactVerification::fullyVerified;
        LocationScan location;
        location.rootPath = copy.locationPath;
        location.isMounted = true;
        location.artifacts = {copy};
        DiscoveryReport report;
        report.locations = {location};
        return report;
    }

    ModelRuntime runtime() {
        ModelRuntime runtime;
        runtime.capabilities = MockRunner::defaultCapabilities();
        runtime.artifactCompatibility = [](const ArtifactIndexIdentity&) { return true; };
        runtime.preparation = [this](const ArtifactReference&, const Conversation&,
                                     const std::optional<std::filesystem::path>& sessionFile) {
            ++preparations;
            lastSessionFile = sessionFile;
            if (preparationFailure) std::rethrow_exception(preparationFailure);
            PreparedModelRuntime prepared;
            prepared.tokenizer = preparedTokenizer ? preparedTokenizer : tokenizer;
            prepared.runner = runner;
            prepared.promptTokenCeiling = promptTokenCeiling;
            prepared.workingSetReserveBytes = workingSetReserve;
            return prepared;
        };
        return runtime;
    }

    // A chat of the model whose budget its plan accepts (the plan minimum), stored and shown.
    Uuid addChat(const std::string& title = "Chat") {
        Conversation chat;
        chat.id = Uuid::random();
        chat.title = title;
        chat.titleIsCustom = true;
        chat.createdAt = harness.launchDate;
        chat.updatedAt = harness.launchDate;
        chat.settings.model = modelID;
        chat.settings.maximumNewTokens = 1;
        model->conversations.edit([&](auto& all) { all.insert(all.begin(), chat); });
        const auto plan = model->budgetPlan(chat);
        const std::uint64_t budget = plan ? plan->profile.planMinimumBytes() : 0;
        model->updateConversation(chat.id, [&](Conversation& c) { c.settings.memoryBudgetBytes = budget; });
        return chat.id;
    }

    std::string documentPath(const Uuid& id) const {
        return harness.conversationsFolder() + "/" + ConversationStore::documentName(id);
    }
    std::string documentText(const Uuid& id) const {
        std::ifstream file(documentPath(id), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    // Pumps the main executor until the run is no longer live.
    bool pumpUntilIdle() {
        return harness.main.pumpUntil([&] { return !model->run().snapshot().state.isLive(); });
    }
    void yield(RunEvent event) { runner->events().yield(std::move(event)); }
};

}  // namespace corvane::testing
