// What a Qwen4 container folder states in its documents, read before the folder is verified: the
// manifest's identity (source, configuration and rank file), the byte census of its manifest and
// configuration, and the tokenizer of its rank file, checked against the size and SHA-256 the
// manifest states. A turn is priced from these without a weight file read; the chat's verification
// then shows that the documents read are the verified ones.
#pragma once

#include <memory>

#include "chat/FolderDocuments.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

struct Qwen4ContainerDocuments {
    ArtifactIndexIdentity index;
    Qwen4Config config;
    Qwen4ByteCensus census;
    std::shared_ptr<const Qwen4Tokenizer> tokenizer;

    // Throws ChatModelFileError "<folder>/<file> ..." for a manifest that is not a container's or
    // states no configuration or rank file, or a rank file other than the one it states; the
    // documents' readers' and parsers' errors pass through.
    static Qwen4ContainerDocuments read(FolderDocuments& folder);
};

}  // namespace corvane
