// What the application asks of one model family, in one place: the models it serves and its
// product runtime, how its memory is planned (its dial, the dial inputs or ladder an installed copy
// yields), what a turn's run trace states of its runs, and its generated sample (the folder's layout, the files it writes, the runtime it runs on). Each
// family states its entry in its own file of this folder; FamilyRegistry lists them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/sample/SampleModelFolder.hpp"
#include "catalog/descriptor/ModelDescriptor.hpp"
#include "chat/ChatModelFamily.hpp"
#include "conversations/plans/PlanKind.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane {

struct FamilyEntry {
    using DialInputLoader = std::function<DeepSeekV4MemoryDialInputs::ArtifactProfile(const ArtifactReference&)>;
    using SampleRuntimeMaker = std::function<ModelRuntime(
        const SampleModelRecord& record, const std::string& artifactFolder, std::int64_t maximumNewTokens)>;
    using LadderLoader = std::function<Qwen4DialLadder(const ArtifactReference&)>;

    // Where a generated checkpoint of the family keeps its artifact.
    struct SampleLayout {
        // The family's name in messages ("Kimi K3", "DeepSeek V4", ...).
        std::string familyName;
        // The artifact's folder below the checkpoint's ("" for the folder itself).
        std::string artifact;
        // The document that makes the artifact one the storage scan recognises, relative to it.
        std::string identityDocument;
    };

    // The family a checkpoint's "model_type" names.
    ChatModelFamily family = ChatModelFamily::kimiK3;
    // The published model the family serves.
    ModelID model;
    // Its product runtime; made each time the registry of runtimes asks.
    std::function<ModelRuntime()> makeRuntime;
    // A locally built variant served only under the development setting; absent for most families.
    std::optional<ProductModelRuntimeProvider> developmentRuntime;

    // Whether the catalog's fixture of `model` (one the family serves) also describes an artifact
    // published under `repository`, another than the fixture's own; empty when no other does.
    std::function<bool(const ModelID& model, const std::string& repository)> fixtureDescribes;

    // The kind of memory plan its chats are planned by: the rung ladder for a family with a dial
    // ladder, otherwise the kind a budget plan picks for its models.
    const PlanKind* planKind = &residencyPlanKind();
    // Reads the dial inputs of an installed copy (throws on failure); empty when the family's plan
    // needs none beyond the catalog's figures and its runtime's inspection.
    DialInputLoader loadDialInputs;
    // For a family priced rung by rung on a dial ladder: reads the ladder of an installed copy through
    // its runtime authority (throws on failure). Its chats are planned on that ladder, not on the
    // catalog's figures.
    LadderLoader loadDialLadder;

    // The memory policy line a turn's run trace starts with; empty for a family that states none.
    std::function<PolicyLine()> turnPolicyLine;
    // The scale a runner of the family was built at, as the run trace names it ("stated(...)"); none
    // for a runner that is not the family's or runs at the product scale. Empty when every runner
    // of the family runs at the product scale.
    std::function<std::optional<std::string>(const RunnerFacade& runner)> runnerScale;

    SampleLayout sample;
    // The descriptor a sample's catalog entry starts from, for a family the bundled catalog lists
    // no entry of (its publication is bound at launch); empty: the bundled catalog's entry.
    std::function<ModelDescriptor()> sampleDescriptorTemplate;
    // Writes the sample-model files of a generated checkpoint folder; empty for a family whose
    // generated artifact carries its own tokenizer and identity document (the record alone is written).
    std::function<SampleModelRecord(const std::string& folder)> writeSampleFiles;
    // The runtime of a sample copy described by its record; empty for a family whose sample runs on
    // the prepared sample runtime below.
    SampleRuntimeMaker makeSampleRuntime;
    // The runtime of a sample prepared in a preparation folder, where its memory is measured; empty
    // for the other families, whose copies their runtime's own inspection prices.
    std::function<ModelRuntime(const std::filesystem::path& preparationFolder)> makePreparedSampleRuntime;
};

}  // namespace corvane
