// Measures the anchor of a chat session's read figures: the storage benchmark's random-read rate,
// uncached, on a file of the artifact's volume, at the engine's expert read size and queue depth;
// and keeps the turn's printed peak the process's own although that measurement runs after the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "chat/ChatEngine.hpp"
#include "chat/ChatFigures.hpp"
#include "chat/StorageReadAnchor.hpp"
#include "platform/process/ResidentPeak.hpp"

namespace corvane {

// Runs the benchmark for `seconds` after a short warm-up, one reading thread per unit of queue
// depth as the tile reader does, in slices of at most half a second; `cancelled` is asked before
// every slice, and a true answer ends the measurement with no anchor. A file shorter than one read
// is read at its own size. Throws StorageCoreError as the benchmark does.
std::optional<StorageReadAnchor> measureStorageReadAnchor(const ChatStorageProbe& probe, double seconds,
                                                          const std::function<bool()>& cancelled = {});

// The kernel's high-water mark of this process's resident memory now (VmHWM + VmSwap); absent
// when the status cannot be read.
std::optional<std::uint64_t> processPeakMarkNow(const ResidentPeakFiles& files = {});

// A turn's figures once the storage measurement was taken after its run, given the process's mark
// before and after that measurement: where the measurement raised the mark, the peak of a run
// measured by the kernel's mark (which counts from the run's start, through the measurement) is
// raised to it, its note says so, and the budget is judged against the raised peak; a sampled
// peak stays the run's and its note says what the measurement raised the process's mark to. A
// measurement that raised nothing, or marks that could not be read, leave the figures as they are.
void coverStorageMeasurement(ChatFigures& figures, std::optional<std::uint64_t> markBeforeBytes,
                             std::optional<std::uint64_t> markAfterBytes);

}  // namespace corvane
