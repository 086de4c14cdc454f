#include "kimi-k3/admission/K3RootedArtifactMirror.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "runners/admission/AuthorityFileAccess.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void notReadyRootedArtifactMirror(std::string reason) {
    throw RunError(RunError::ArtifactNotReady{std::move(reason)});
}

// A coded layer folder may name its manifest after itself ("layer07/layer07-manifest.json") instead
// of "manifest.json"; that document is metadata too, never a placeholder.
bool isLayerNamedManifest(const std::string& path) {
    const std::size_t slash = path.find('/');
    return slash != std::string::npos && path.substr(slash + 1) == path.substr(0, slash) + "-manifest.json";
}

bool isMetadata(const std::string& path) {
    return path == "config.json" || path.ends_with("/manifest.json") || isLayerNamedManifest(path);
}

std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
    return text;
}

void createEmptyFile(const fs::path& target, const std::string& repositoryPath) {
    int fd = -1;
    do {
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || ::close(fd) != 0)
        notReadyRootedArtifactMirror("could not prepare the private K3 metadata view for " + repositoryPath);
}

// The files without which the artifact is refused, in order; ".coded" is appended when the verified
// paths include "global/lm_head.bin.coded" (whose first layer may name its manifest after itself).
std::vector<std::string> requiredFiles(const std::vector<std::string>& verifiedPaths) {
    const bool coded =
        std::find(verifiedPaths.begin(), verifiedPaths.end(), "global/lm_head.bin.coded") != verifiedPaths.end();
    const std::string suffix = coded ? ".coded" : "";
    return {"global/embed_tokens.bin" + suffix, "global/lm_head.bin" + suffix, "global/final.bin" + suffix,
            "layer00/manifest.json", "layer00/layer00-deterministic.bin" + suffix};
}

}  // namespace

bool K3RootedArtifactMirror::isMirrored(const std::string& path) {
    if (path == "config.json" || path.starts_with("global/")) return true;
    const auto digit = [&](std::size_t index) { return std::isdigit(static_cast<unsigned char>(path[index])) != 0; };
    return path.starts_with("layer") && path.size() > 8 && digit(5) && digit(6) && path[7] == '/';
}

K3RootedArtifactMirror::K3RootedArtifactMirror(const ArtifactReference& reference, const fs::path& directory) {
    if (!reference.runtimeAuthority)
        notReadyRootedArtifactMirror("the live K3 runner requires complete rooted verification authority");
    const std::shared_ptr<const ArtifactRuntimeAuthority> authority = reference.runtimeAuthority;
    authority->validateCurrentBinding();

    fs::create_directories(directory);
    removeAbandonedK3ScratchFolders(directory);
    K3ScratchFolder folder = K3ScratchFolder::create(directory, K3ScratchFolder::rootedPrefix);

    const std::vector<std::string> verified = authority->verifiedRepositoryPaths();
    std::vector<std::string> mirrored;
    std::copy_if(verified.begin(), verified.end(), std::back_inserter(mirrored), isMirrored);
    const auto holds = [&](const std::string& path) {
        return std::binary_search(mirrored.begin(), mirrored.end(), path);
    };
    const bool coded = holds("global/lm_head.bin.coded");
    std::vector<std::string> missing;
    for (const std::string& required : requiredFiles(verified)) {
        // A coded first layer may carry its manifest under the folder's own name.
        const bool named = coded && required == "layer00/manifest.json" && holds("layer00/layer00-manifest.json");
        if (!holds(required) && !named) missing.push_back(required);
    }
    if (!missing.empty())
        notReadyRootedArtifactMirror("the verified K3 artifact is missing required runtime files: " + joined(missing));

    // The folder goes with the scratch folder's destructor on any failure below.
    for (const std::string& path : mirrored) {
        const fs::path target = folder.path() / path;
        fs::create_directories(target.parent_path());
        if (isMetadata(path)) {
            const std::vector<std::uint8_t> bytes = authority->openFile(path)->readAll(metadataLimitBytes);
            writeFileAtomically(target.string(), std::as_bytes(std::span(bytes)), 0600);
        } else {
            createEmptyFile(target, path);
        }
    }

    reference_ = ArtifactReference{folder.path(), nullptr, authority, {}};
    // A file a run holds open is rechecked by the authority at its first read of every pass.
    fileAccess_ = authorityFileAccess(authority, ModelFileAccess::IdentityAssurance::pathReopen);
    folder_.emplace(std::move(folder));
}

K3RootedArtifactMirror::~K3RootedArtifactMirror() { release(); }

void K3RootedArtifactMirror::release() noexcept {
    if (folder_) folder_->remove();
}

}  // namespace corvane
