// The Qwen4 family's entry: its product runtime, a plan on its dial ladder, and a generated sample
// (the folder is the container) run by the family's decode runner with the identity its manifest
// states, reading around the page cache.
#include <algorithm>

#include "app/families/ProductFamilies.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/runner/Qwen4ProductArtifact.hpp"
#include "qwen4/terminal-chat/Qwen4RunnerChatEngine.hpp"
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"

namespace corvane {
namespace {

// What the container's manifest states of itself: the checkpoint it repacks and its rank file. The
// verification then holds the copy to these.
Qwen4ContainerIdentity sampleContainerIdentity(const std::string& artifactFolder) {
    const std::string path = artifactFolder + "/manifest.json";
    try {
        const StrictReader manifest =
            StrictReader::parse(readWholeFile(path, {"Qwen4 container manifest", 64ull << 20}));
        const StrictReader source = manifest.member("source");
        const StrictReader rankFile = manifest.member("metadata_files").member(Qwen4TokenizerFileIdentity::fileName);
        return {{source.string("repo"), source.string("revision")},
                Qwen4TokenizerFileIdentity{rankFile.uint64("bytes"), rankFile.string("sha256")}};
    } catch (const std::exception& error) {
        throw SampleModelError(path + " does not state the container's source and rank file: " + error.what());
    }
}

ModelRuntime makeQwen4SampleRuntime(const SampleModelRecord& record, const std::string& artifactFolder,
                                    std::int64_t maximumNewTokens) {
    const Qwen4ContainerIdentity identity = sampleContainerIdentity(artifactFolder);
    Qwen4RuntimeSettings settings;
    settings.source = identity.source;
    settings.publication = record.repository;
    settings.rankFile = identity.rankFile;
    ModelRuntime runtime = makeQwen4Runtime(
        settings,
        [identity, publication = record.repository, held = settings.heldConversations](
            const Conversation& conversation, const RunnerContext& context) -> std::shared_ptr<RunnerFacade> {
            Qwen4RunnerChatEngineOptions chat;
            chat.budgetBytes = conversation.settings.memoryBudgetBytes;
            chat.uncachedReads = true;
            chat.heldConversations = held;
            return std::make_shared<Qwen4DecodeRunner>(Qwen4RunnerChatEngine::runSettings(
                chat, identity, publication, makeQwen4ChatContext(conversation, context)));
        });
    // A sample's reply is as long as the other samples' at most, as the terminal chat's replies are.
    runtime.capabilities.maximumNewTokens = std::min(runtime.capabilities.maximumNewTokens, maximumNewTokens);
    return runtime;
}

}  // namespace

FamilyEntry qwen4Family() {
    FamilyEntry entry;
    entry.family = ChatModelFamily::qwen4;
    entry.model = ModelID::qwen4_35bA3b;
    entry.makeRuntime = [] { return makeQwen4Runtime(); };
    entry.planKind = &rungLadderPlanKind();
    entry.loadDialLadder = [](const ArtifactReference& reference) {
        const auto container =
            Qwen4ProductArtifact::admitContainer(reference.runtimeAuthority, Qwen4ContainerSource::published(),
                                                 Qwen4Publication::repository, Qwen4Publication::revision);
        return Qwen4DialLadder::of(*container, Qwen4MemoryPolicy::current(), std::nullopt);
    };
    entry.sample = {"Qwen4", "", "manifest.json"};
    entry.sampleDescriptorTemplate = [] { return Qwen4Publication::templateDescriptor(); };
    entry.makeSampleRuntime = makeQwen4SampleRuntime;
    return entry;
}

}  // namespace corvane
