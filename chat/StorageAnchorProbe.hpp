// Measures the anchor of a chat session's read figures: the storage benchmark's random-read rate,
// uncached, over the model's expert files at the device's best depth and the engine's read size;
// and keeps the turn's printed peak the process's own although that measurement runs after the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "chat/ChatEngine.hpp"
#include "chat/ChatFigures.hpp"
#include "chat/StorageReadAnchor.hpp"
#include "platform/process/ResidentPeak.hpp"
#include "storage/pipeline/ModelSpanAnchor.hpp"

namespace corvane {

// Measures the model-span anchor over the probe's files (the climb to the best depth, the rate at
// the probe's depth and over its largest file) in about `seconds` (two at the least) after a short
// warm-up, in steps of a quarter to half a second on io_uring as the read pipeline reads;
// `cancelled` is asked before every step, and a true answer ends the measurement with no anchor. A
// read size above the largest file is cut to that file's size. Throws StorageCoreError as the
// benchmark does.
std::optional<StorageReadAnchor> measureStorageReadAnchor(const ChatStorageProbe& probe, double seconds,
                                                          const std::function<bool()>& cancelled = {});

// The chat's figure of a measured model-span anchor.
StorageReadAnchor storageReadAnchor(const ModelSpanAnchor& anchor);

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
