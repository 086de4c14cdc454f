// Measures the anchor of a chat session's read figures: the storage benchmark's random-read rate,
// uncached, on a file of the artifact's volume, at the engine's expert read size and queue depth.
#pragma once

#include <functional>
#include <optional>

#include "chat/ChatEngine.hpp"
#include "chat/StorageReadAnchor.hpp"

namespace corvane {

// Runs the benchmark for `seconds` after a short warm-up, one reading thread per unit of queue
// depth as the tile reader does, in slices of at most half a second; `cancelled` is asked before
// every slice, and a true answer ends the measurement with no anchor. A file shorter than one read
// is read at its own size. Throws StorageCoreError as the benchmark does.
std::optional<StorageReadAnchor> measureStorageReadAnchor(const ChatStorageProbe& probe, double seconds,
                                                          const std::function<bool()>& cancelled = {});

}  // namespace corvane
