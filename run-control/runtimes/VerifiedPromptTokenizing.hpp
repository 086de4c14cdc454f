// A prompt tokenizer built from a verified artifact: the identity it was checked against (the
// artifact and where its vocabulary comes from), with the shared pieces every product tokenizer
// uses to word that identity and its refusals.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "run-control/controller/PromptTokenizing.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

struct VerifiedTokenizerIdentity {
    ModelID model;
    std::string artifactRepository;
    std::string artifactRevision;
    std::string sourceRepository;
    std::string sourceRevision;
    // The tokenizer file's published SHA-256 (lower case).
    std::string sha256;

    // Checks what the index reader and the verification evidence guarantee: non-empty
    // repositories, 40-character revisions and a 64-hex digest; a broken one is a programming
    // error (std::logic_error).
    static VerifiedTokenizerIdentity make(ModelID model, std::string artifactRepository, std::string artifactRevision,
                                          std::string sourceRepository, std::string sourceRevision,
                                          std::string_view sha256);

    // prefix + "<artifact>@<12 revision characters>, tokenizer <source>@<12 characters>, SHA-256
    // <12 digest characters>…".
    std::string provenance(std::string_view prefix) const;

    bool operator==(const VerifiedTokenizerIdentity&) const = default;
};

class VerifiedPromptTokenizing : public PromptTokenizing {
public:
    virtual const VerifiedTokenizerIdentity& verifiedIdentity() const = 0;
};

// The ids before the first id of `terminal` (all of them when none is).
std::vector<std::int64_t> tokenIDsBeforeTerminal(const std::vector<std::int64_t>& tokenIDs,
                                                 const std::set<std::int64_t>& terminal);

// RunError artifactNotReady with `reason`.
RunError artifactNotReady(std::string reason);

}  // namespace corvane
