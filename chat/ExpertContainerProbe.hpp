// Where a chat session's storage anchor is measured for an artifact whose routed experts live in
// MXFP4 tile containers: every container below the artifact, read at the largest one's tile stride
// (what one expert read fetches) with the engine's queue depth. The stride is in the container's header,
// so an engine looks for its probe only once a run needs the anchor (a refused turn reads nothing
// of a weight file).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "chat/ChatEngine.hpp"

namespace corvane {

// The probe over every ".mxfp4tile" file below `root` (its path the largest); none when there is none. Throws the
// container's error for a file whose header cannot be read, and std::filesystem errors.
std::optional<ChatStorageProbe> largestExpertContainerProbe(const std::string& root, std::int64_t queueDepth);

// largestExpertContainerProbe of a root, looked for at the first get and kept (its errors are
// thrown from each get that finds none yet).
class ExpertContainerProbeOnce {
public:
    ExpertContainerProbeOnce(std::string root, std::int64_t queueDepth);
    std::optional<ChatStorageProbe> get() const;

private:
    std::string root_;
    std::int64_t queueDepth_ = 0;
    mutable std::mutex lock_;
    mutable std::optional<std::optional<ChatStorageProbe>> probe_;
};

}  // namespace corvane
