/*
 * Measures what a K3 artifact costs to store and to read per token, together with its generation
 * state memory. The measure overloads all end in one routine, which resolves the artifact, gives a
 * published one a temporary census folder, runs the translated-artifact check and builds the
 * census from the layer figures and the globals. An artifact with a runtime authority is read
 * through a mirror, whose reference and file access replace the caller's. The scratch folders,
 * mirror and decode resources live only for the call; the profile is complete before they go.
 */
#include "kimi-k3/admission/K3ArtifactRuntimeProfile.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include <sys/stat.h>

#include "kimi-k3/admission/K3ArtifactResolution.hpp"
#include "kimi-k3/admission/K3RootedArtifactMirror.hpp"
#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/files/FileError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/containers/ContainerFiles.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Creates the folder and every missing folder above it, each new one with mode 0700.
void createOwnerOnlyFolders(const fs::path& folder) {
    std::vector<fs::path> missing;
    // Walks upwards to the nearest folder that exists. A relative path ends at the empty parent,
    // an absolute one at the root, which is its own parent.
    for (fs::path current = folder; !current.empty(); current = current.parent_path()) {
        struct stat status {};
        if (::stat(current.c_str(), &status) == 0) {
            // A plain file in the way is caught here: with a file at /f, testing /f/x fails with
            // ENOTDIR and is noted as missing, then the step up to /f finds no folder and throws.
            if (!S_ISDIR(status.st_mode)) throw FileError::named(FileError::Kind::notAFolder, current.string());
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR) throw FileError::fromErrno("stat", current.string(), errno);
        missing.push_back(current);
        if (current == current.parent_path()) break;
    }
    // The list runs from the deepest folder up, so it is walked backwards to make each parent
    // before its child.
    for (auto step = missing.rbegin(); step != missing.rend(); ++step) {
        // EEXIST is accepted because another process may create the folder in between, and because
        // a path with a trailing slash is listed twice, with and without it.
        if (::mkdir(step->c_str(), 0700) != 0 && errno != EEXIST) {
            throw FileError::fromErrno("mkdir", step->string(), errno);
        }
    }
}

// The bytes one global file holds: its size, or its decoded size when coded.
std::uint64_t globalFileBytes(const std::string& path, bool coded, const std::optional<ModelFileAccess>& fileAccess,
                              const CodedDecodeResources* decodeResources) {
    const ModelFileAccess access = fileAccess ? *fileAccess : ModelFileAccess::defaultAccess();
    // The size on disk of a coded file is not the figure wanted, so its reader is opened to learn
    // the decoded size.
    if (coded && decodeResources != nullptr) {
        const auto reader = ArtifactWeightSource::openGlobalCodedReader(path, true, decodeResources, access,
                                                                        TileDigestPolicy::verifyEveryLoad());
        return reader->decodedBytes();
    }
    const OwnedDescriptor descriptor(access.open(path));
    return containers::fileSize(descriptor.get(), path);
}

// The copy's own globals figures: (stored, read per token).
std::pair<std::uint64_t, std::uint64_t> copyGlobalsFigures(const K3ArtifactResolution& resolution,
                                                           const std::optional<ModelFileAccess>& fileAccess,
                                                           const CodedDecodeResources* decodeResources) {
    const auto& files = resolution.globalFiles;
    const std::uint64_t embedding = globalFileBytes(files.embedTokens, resolution.coded, fileAccess, decodeResources);
    const std::uint64_t head = globalFileBytes(files.lmHead, resolution.coded, fileAccess, decodeResources);
    const std::uint64_t final = globalFileBytes(files.final, resolution.coded, fileAccess, decodeResources);
    // If embedding plus head overflows, UINT64_MAX stands in for it: adding a nonzero final size
    // overflows again, and adding zero leaves UINT64_MAX, which the test below also refuses.
    const auto stored = checkedAdd(checkedAdd(embedding, head).value_or(UINT64_MAX), final);
    // At least 1, so a zero or negative vocabulary size cannot cause a division by zero or a huge
    // unsigned divisor.
    const auto vocabulary = static_cast<std::uint64_t>(std::max<std::int64_t>(resolution.config.vocabSize, 1));
    // A token counts the whole head but only one vocabulary row of the embedding. With embedding
    // 1000, head 1000, final 24 and a vocabulary of 10, stored is 2024 and per token 1100.
    const auto perToken = checkedAdd(head, embedding / vocabulary);
    if (!stored || *stored == UINT64_MAX || !perToken) {
        throw RunError(RunError::ArtifactNotReady{"the artifact's globals byte census exceeds UInt64.max"});
    }
    return {*stored, *perToken};
}

// Declared ahead of its definition because the overloads below call it first.
K3ArtifactRuntimeProfile measureProfile(const ArtifactReference& artifact, const fs::path& preparationDirectory,
                                        const K3TranslatedArtifactCheck& check, K3CensusGlobals globals,
                                        const ScenarioResourceLookup& resources);

}  // namespace

// Takes the caller's check of the translated artifact but uses the flagship's globals figures, so
// the copy's own global files are not measured here.
K3ArtifactRuntimeProfile K3ArtifactRuntimeProfile::measure(const ArtifactReference& artifact,
                                                           const fs::path& preparationDirectory,
                                                           const K3TranslatedArtifactCheck& check,
                                                           const ScenarioResourceLookup& resources) {
    return measureProfile(artifact, preparationDirectory, check, K3CensusGlobals::flagship, resources);
}

// Lets the caller choose where the globals figures come from and fixes the check to the weight
// source's own.
K3ArtifactRuntimeProfile K3ArtifactRuntimeProfile::measure(const ArtifactReference& artifact,
                                                           const fs::path& preparationDirectory,
                                                           K3CensusGlobals globals,
                                                           const ScenarioResourceLookup& resources) {
    return measureProfile(artifact, preparationDirectory, &ArtifactWeightSource::validateTranslatedArtifact, globals,
                          resources);
}

namespace {

K3ArtifactRuntimeProfile measureProfile(const ArtifactReference& artifact, const fs::path& preparationDirectory,
                                        const K3TranslatedArtifactCheck& check, K3CensusGlobals globals,
                                        const ScenarioResourceLookup& resources) {
    createOwnerOnlyFolders(preparationDirectory);
    // Runs before this call makes its own mirror or census folder in the same directory.
    removeAbandonedK3ScratchFolders(preparationDirectory);

    // Declared in the order of creation, so that a failure undoes them in reverse: the decode
    // resources are shut down, the census folder removed, then the mirror released.
    std::unique_ptr<K3RootedArtifactMirror> mirror;
    std::optional<K3ScratchFolder> censusFolder;
    std::unique_ptr<CodedDecodeResources> decodeResources;

    // Points at the caller's reference or at the one the mirror owns, so the mirror must outlive
    // its use.
    const ArtifactReference* reference = &artifact;
    std::optional<ModelFileAccess> fileAccess;
    if (artifact.runtimeAuthority) {
        mirror = std::make_unique<K3RootedArtifactMirror>(artifact, preparationDirectory);
        reference = &mirror->reference();
        fileAccess = mirror->fileAccess();
    }
    const K3ArtifactResolution resolution = K3ArtifactResolution::resolve(*reference, fileAccess, resources);

    std::string translated;
    // A published artifact has no translated manifests yet. Validation is given the census folder,
    // and that folder then stands in for the translated one in the check and the manifest floor.
    if (const auto* published = std::get_if<K3ArtifactResolution::Published>(&resolution.shape)) {
        censusFolder.emplace(K3ScratchFolder::create(preparationDirectory, K3ScratchFolder::censusPrefix));
        PublishedArtifactLayout::validate(published->root.string(), censusFolder->path().string(), resolution.config,
                                          fileAccess ? PublishedArtifactLayout::BlobReference::artifactReference
                                                     : PublishedArtifactLayout::BlobReference::absolutePath,
                                          fileAccess);
        translated = censusFolder->path().string();
    } else {
        translated = std::get<K3ArtifactResolution::Translated>(resolution.shape).directory.string();
    }
    // Stays null for an uncoded artifact, and the calls below receive that null.
    if (resolution.coded) {
        decodeResources = std::make_unique<CodedDecodeResources>(CodedStagingBudget{1, 1, 1}, QoSClass::userInitiated);
    }

    // Must follow the steps above: it needs the final manifest folder, the file access and, for a
    // coded artifact, the decode resources.
    const ArtifactWeightSource::MetadataCensus layers =
        check(translated, resolution.config, fileAccess, decodeResources.get());
    std::uint64_t globalsStored = 0;
    std::uint64_t globalsPerToken = 0;
    // Only the copy's own figures open its global files; the flagship's are fixed and do not
    // depend on this artifact.
    if (globals == K3CensusGlobals::fromCopy) {
        std::tie(globalsStored, globalsPerToken) = copyGlobalsFigures(resolution, fileAccess, decodeResources.get());
    } else {
        const ArtifactCensus flagship = ArtifactCensus::k3Flagship();
        globalsStored = flagship.globalsStoredBytes();
        globalsPerToken = flagship.globalsBytesReadPerToken();
    }
    // A token reads every layer's stored bytes and the globals' share; the census refuses a measured
    // figure below that sum, so the globals read are part of it.
    const auto deterministic = checkedAdd(checkedSum(layers.layerStoredBytes), globalsPerToken);
    if (!deterministic) {
        throw RunError(RunError::ArtifactNotReady{"the artifact's deterministic byte census exceeds UInt64.max"});
    }
    ArtifactCensus census(layers.layerStoredBytes, layers.layerResidentBytes, globalsStored, globalsPerToken,
                          layers.expertStrideBytes, layers.expertsPerLayer, layers.routedExpertsPerToken,
                          layers.moeLayerCount, *deterministic);
    const K3GenerationStateMemory generationState = K3GenerationStateMemory::init(resolution.config);
    K3ArtifactRuntimeProfile profile{std::move(census), generationState, std::nullopt, std::nullopt};
    // The configuration and manifest floor are filled in only for figures taken from the copy;
    // otherwise both stay empty. The floor is measured before the teardown because it still reads
    // the manifests and may use the decode resources.
    if (globals == K3CensusGlobals::fromCopy) {
        profile.config = resolution.config;
        profile.manifestFloor = K3ManifestFloor::measure(
            translated, resolution.config, ExpertFetchGranularity::perExpert, fileAccess, decodeResources.get());
    }

    // Success undoes the steps in the same order as a failure. From here on the resolution, file
    // access and translated path must not be used, as they may refer to folders that are gone.
    if (decodeResources) decodeResources->shutdown();
    decodeResources.reset();
    censusFolder.reset();
    if (mirror) mirror->release();
    return profile;
}

}  // namespace

// The usual entry: the weight source's own check with the flagship's globals figures.
K3ArtifactRuntimeProfile K3ArtifactRuntimeProfile::measure(const ArtifactReference& artifact,
                                                           const fs::path& preparationDirectory,
                                                           const ScenarioResourceLookup& resources) {
    return measure(artifact, preparationDirectory, &ArtifactWeightSource::validateTranslatedArtifact, resources);
}

bool K3ArtifactRuntimeProfile::operator==(const K3ArtifactRuntimeProfile& other) const {
    // The configuration and manifest floor take no part, so two profiles with equal figures are
    // equal even if only one carries them.
    return census == other.census && generationState.kdaBytes == other.generationState.kdaBytes &&
           generationState.mlaBytesPerCachedPosition == other.generationState.mlaBytesPerCachedPosition &&
           generationState.maximumPositionCount == other.generationState.maximumPositionCount;
}

}  // namespace corvane
