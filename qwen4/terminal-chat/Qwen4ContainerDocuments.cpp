/*
 * Reads the manifest first, since it names the configuration and rank files to read next, and
 * builds the census and tokenizer from them. A document that fails a check stops the read with an
 * exception, so a caller gets a complete set or none.
 */
#include "qwen4/terminal-chat/Qwen4ContainerDocuments.hpp"

#include "chat/ChatModelPath.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/runner/Qwen4ProductArtifact.hpp"

namespace corvane {

Qwen4ContainerDocuments Qwen4ContainerDocuments::read(FolderDocuments& folder) {
    namespace artifact = Qwen4ProductArtifact;
    const std::string manifestFile(artifact::manifestFile);
    const std::string manifestText = folder.read(manifestFile, artifact::manifestByteLimit);
    auto identity = ArtifactIndexIdentity::readContainerManifest(manifestText);
    // The reader returns either an identity or a text saying what is wrong, which completes the
    // sentence in the error.
    if (const auto* problem = std::get_if<std::string>(&identity)) {
        throw ChatModelFileError(folder.root() + "/" + manifestFile + " is not a container manifest: it " + *problem);
    }
    ArtifactIndexIdentity index = std::get<ArtifactIndexIdentity>(std::move(identity));
    // Both are optional and are dereferenced below, so this check has to come first.
    if (!index.configuration || !index.tokenizer) {
        throw ChatModelFileError(folder.root() + "/" + manifestFile + " states no configuration or no rank file");
    }
    Qwen4Config config = Qwen4Config::load(folder.read(index.configuration->file, artifact::configByteLimit));
    Qwen4ByteCensus census = Qwen4ByteCensus::make(Qwen4Manifest::decode(manifestText), config);

    const ArtifactTokenizerIdentity& rankFile = *index.tokenizer;
    const std::string ranks = folder.read(rankFile.file, artifact::tokenizerByteLimit);
    // The size is compared first, so a rank file of the wrong length is refused without hashing
    // it.
    if (ranks.size() != rankFile.bytes || sha256Hex(ranks) != rankFile.sha256) {
        throw ChatModelFileError(folder.root() + "/" + rankFile.file +
                                 " does not match the size and SHA-256 its manifest states");
    }
    auto tokenizer = std::make_shared<const Qwen4Tokenizer>(ranks);
    // rankFile refers into index, so it must not be used once index is moved here.
    return {std::move(index), std::move(config), std::move(census), std::move(tokenizer)};
}

}  // namespace corvane
