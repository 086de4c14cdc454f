/*
 * Works out the shape of a K3 artifact folder by testing paths and listing folders, then gathers
 * the answers into one value. The probes share one stat helper but differ in how they treat a
 * failed test, and that choice decides whether a fault is passed over or reported. Refusals leave
 * as RunError: not ready, layout mismatch or released scope.
 */
#include "kimi-k3/admission/K3ArtifactResolution.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "kimi-k3/admission/BundledK3FlagshipConfig.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "model-config/common/ConfigFileCap.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "runs/contract/RunError.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

enum class Entry { absent, directory, other };

// What a path names, following links. Absence is ENOENT or ENOTDIR; any other failure of the test
// is answered by `otherFailure`.
template <typename OnFailure>
Entry probe(const fs::path& path, OnFailure&& otherFailure) {
    // stat follows links, so a link to a folder counts as a folder and a dangling link as absent.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? Entry::directory : Entry::other;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return Entry::absent;
    // The handler either chooses the entry to report or throws, so each caller sets its own policy
    // for errors such as EACCES.
    return otherFailure(error);
}

bool isDirectory(const fs::path& path) {
    // A folder that cannot be tested counts as no folder, so the caller refuses it or moves on to
    // the next candidate.
    return probe(path, [](int) { return Entry::absent; }) == Entry::directory;
}

// Whether a source exists: a test that fails other than by absence counts as existing, so that
// reading it reports the failure rather than passing over it.
bool sourceExists(const fs::path& path) {
    return probe(path, [](int) { return Entry::other; }) != Entry::absent;
}

[[noreturn]] void notReady(std::string reason) { throw RunError(RunError::ArtifactNotReady{std::move(reason)}); }

[[noreturn]] void layoutMismatch(const fs::path& path) {
    throw RunError(RunError::ArtifactLayoutMismatch{ArtifactLayout::k3FlagshipLayerStreams, path.string()});
}

// Whether the folder lists an entry named "layer...-manifest.json"; a folder that cannot be listed
// holds none.
bool holdsTranslatedManifests(const fs::path& folder) {
    try {
        return isDirectory(folder) && !PublishedArtifactLayout::translatedManifestNames(folder.string()).empty();
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

K3ArtifactResolution::Configuration readConfiguration(const fs::path& path) {
    try {
        // Reading and parsing share the try block, so either failure is reported with the path in
        // front.
        return {TinyK3Config::fromData(readWholeFile(path.string(), configurationFileCap)), path.string()};
    } catch (const std::exception& error) {
        notReady(path.string() + ": " + error.what());
    }
}

}  // namespace

K3ArtifactResolution::Configuration K3ArtifactResolution::configuration(const ArtifactReference& reference,
                                                                        const ScenarioResourceLookup& resources) {
    if (const auto named = reference.auxiliaryRoots.find(std::string(configRootName));
        named != reference.auxiliaryRoots.end() && sourceExists(named->second)) {
        return readConfiguration(named->second);
    }
    if (const fs::path rootConfig = reference.root / "config.json"; sourceExists(rootConfig)) {
        return readConfiguration(rootConfig);
    }
    try {
        return {bundledK3FlagshipConfig(resources), std::string(bundledConfigOrigin)};
    } catch (const std::exception& error) {
        notReady(error.what());
    }
}

// Coded file only gives true; plain file only gives false; both throw. Neither also gives false,
// so a missing output head is not reported here.
bool K3ArtifactResolution::detectCodedGlobals(const fs::path& globals) {
    const auto present = [](const fs::path& path) {
        // notReady does not return, so the Entry return type is there only to fit what probe
        // expects.
        return probe(path, [&](int error) -> Entry { notReady(path.string() + ": " + systemErrorText(error)); }) !=
               Entry::absent;
    };
    const bool coded = present(globals / ("lm_head.bin" + std::string(CodedRegionFormat::fileExtension)));
    if (coded && present(globals / "lm_head.bin")) {
        notReady(globals.string() + " holds both lm_head.bin and lm_head.bin.coded; a K3 artifact " +
                 "is either the uncoded container or the coded one (ADR-0025)");
    }
    return coded;
}

K3ArtifactResolution K3ArtifactResolution::resolve(const ArtifactReference& reference,
                                                   const std::optional<ModelFileAccess>& fileAccess,
                                                   const ScenarioResourceLookup& resources) {
    const fs::path& root = reference.root;
    if (!isDirectory(root)) notReady(root.string() + " is not a directory — is the drive mounted and powered?");
    if (reference.scope && reference.scope->isReleased()) throw RunError(RunError::ScopeRefused{root.string()});
    const fs::path globals = root / "global";
    if (!isDirectory(globals)) layoutMismatch(root);

    // The qualified name is needed because the new variable already hides the function of the same
    // name in its own initialiser.
    Configuration configuration = K3ArtifactResolution::configuration(reference, resources);
    const bool coded = detectCodedGlobals(globals);
    const std::string suffix = coded ? std::string(CodedRegionFormat::fileExtension) : std::string();
    const auto globalFile = [&](const char* name) {
        // For lm_head.bin in a coded artifact this gives global/lm_head.bin.coded with file
        // access, and the same name below the globals folder without it.
        return fileAccess ? "global/" + std::string(name) + suffix : (globals / (name + suffix)).string();
    };
    GlobalFiles globalFiles{globalFile("embed_tokens.bin"), globalFile("lm_head.bin"), globalFile("final.bin")};

    const auto named = reference.auxiliaryRoots.find(std::string(translatedRootName));
    // Order is precedence. A named root without manifests does not stop the search: manifests in
    // the artifact root or its translated folder are still accepted.
    std::vector<fs::path> candidates;
    if (named != reference.auxiliaryRoots.end()) candidates.push_back(named->second);
    candidates.push_back(root);
    candidates.push_back(root / "translated");
    std::optional<Shape> shape;
    for (const fs::path& candidate : candidates) {
        if (holdsTranslatedManifests(candidate)) {
            shape = Translated{candidate};
            break;
        }
    }
    if (!shape) {
        // A named translated root without manifests is never replaced by the published layout.
        if (named != reference.auxiliaryRoots.end()) layoutMismatch(named->second);
        bool published = false;
        // A scan that throws counts as finding no layers, so the caller sees a layout mismatch at
        // the root rather than the scan's own error.
        try {
            published = !PublishedArtifactLayout::scan(root.string()).empty();
        } catch (const std::exception&) {
            published = false;
        }
        if (!published) layoutMismatch(root);
        shape = Published{root};
    }
    return K3ArtifactResolution{std::move(*shape),
                                globals,
                                std::move(globalFiles),
                                coded,
                                std::move(configuration.config),
                                std::move(configuration.origin)};
}

}  // namespace corvane
