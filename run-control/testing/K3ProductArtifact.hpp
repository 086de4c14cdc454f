// Test support: verified K3 product artifacts. A rank file of any length whose leading tokens a test
// chooses (the rest are four-byte fillers that ordinary UTF-8 text never spells), the tokenizer
// and license files beside an artifact, the index identity publishing them, and the reference to
// the folder with a runtime authority whose evidence names the model, repository and index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runs/contract/RunContract.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane::runtimetesting {

inline constexpr const char* k3ArtifactRevision = "0123456789abcdef0123456789abcdef01234567";
inline constexpr const char* k3SourceRevision = "fedcba9876543210fedcba9876543210fedcba98";
inline constexpr const char* k3LicenseFile = "LICENSE";

// `leading` at ranks 0, 1, ..., then fillers up to `rankCount` tokens.
std::vector<std::string> k3RankedTokens(std::vector<std::string> leading, std::int64_t rankCount);
// The rank file of `tokens` (one "base64 rank" line each).
std::string k3RankFileText(const std::vector<std::string>& tokens);
// The rank file of k3RankedTokens(leading, rankCount).
std::string k3RankFileText(const std::vector<std::string>& leading, std::int64_t rankCount);

// The 163,584 ranks of the product vocabulary: every single byte first, then fillers.
const std::string& k3ProductRankFileText();

// Writes "tiktoken.model" (`rankFileText`) and "LICENSE" into `folder` and returns the index
// identity of a raw or coded K3 container publishing them.
// A folder holding nothing else also needs a payload file to be verified: writeK3StandInPayload.
ArtifactIndexIdentity writeK3TokenizerFiles(const std::string& folder, const std::string& rankFileText, bool coded);

// A small "global/payload.bin", for folders that hold only the tokenizer files.
void writeK3StandInPayload(const std::string& folder);

// The evidence's model, repository (at k3ArtifactRevision) and index as a K3 verification of the
// raw ("selvarek/Kimi-K3-corvane") or coded ("selvarek/Kimi-K3-coded-corvane") artifact records.
void describeK3Artifact(ArtifactVerificationEvidence& evidence, const ArtifactIndexIdentity& index, bool coded);

// A reference to `<location>/<components...>` whose authority verifies the folder as it is now,
// with the evidence described for a K3 artifact and then changed by `edit`.
ArtifactReference k3ArtifactReference(const std::string& location, const std::vector<std::string>& components,
                                      const ArtifactIndexIdentity& index, bool coded,
                                      const std::function<void(ArtifactVerificationEvidence&)>& edit = {});

}  // namespace corvane::runtimetesting
