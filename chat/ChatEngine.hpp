// What the terminal chat runs a reply on: given the whole conversation's prompt ids and a token
// limit, a started run whose session streams the run contract's events (accepted, phases, tokens,
// telemetry, pass summaries, finished or cancelled with a summary, or an error). The chat reads
// nothing else of it, so the decode runner and any stand-in serve it alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runs/contract/RunContract.hpp"

namespace corvane {

// Where and how the storage benchmark is run for the session's anchor rate: the model's expert
// files (`spanPaths`; empty: `path` alone), read uncached at the engine's expert read size, with
// the engine's queue depth; `path` is the largest of them.
struct ChatStorageProbe {
    std::string path;
    std::int64_t readSizeBytes = 0;
    std::int64_t queueDepth = 0;
    std::vector<std::string> spanPaths{};

    // `spanPaths`, or `path` alone.
    std::vector<std::string> span() const { return spanPaths.empty() ? std::vector<std::string>{path} : spanPaths; }
};

class ChatEngine {
public:
    virtual ~ChatEngine() = default;
    // One line saying what runs the replies, for the verbose log.
    virtual std::string label() const = 0;
    // Ids at or above this are not in the model's vocabulary.
    virtual std::int64_t vocabularySize() const = 0;
    // Starts one reply; refusals (budget, prompt length, artifact) are thrown before anything runs.
    virtual RunSession start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) = 0;
    // How the last run read its weights ("O_DIRECT", "POSIX_FADV_DONTNEED", "page_cache", ...).
    virtual std::string readPath() const = 0;
    virtual std::optional<ChatStorageProbe> storageProbe() const = 0;
};

}  // namespace corvane
