// Where a chat session's storage anchor is measured for an artifact whose routed experts live in
// MXFP4 tile containers: the largest container below the artifact, read at its tile stride (what
// one expert read fetches) with the engine's queue depth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chat/ChatEngine.hpp"

namespace corvane {

// The probe of the largest ".mxfp4tile" file below `root`; none when there is none. Throws the
// container's error for a file whose header cannot be read, and std::filesystem errors.
std::optional<ChatStorageProbe> largestExpertContainerProbe(const std::string& root, std::int64_t queueDepth);

}  // namespace corvane
