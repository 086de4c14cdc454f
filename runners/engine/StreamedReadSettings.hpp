// How a run that streams its weights reads them and what it prices the process as holding: the
// settings the DeepSeek engines share beside the decode run's own.
#pragma once

#include <functional>
#include <memory>

#include "runners/peak/PricedProcessHoldings.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "storage/pipeline/ReadDevice.hpp"

namespace corvane {

struct StreamedReadSettings {
    // Weight reads go around the page cache (direct reads where the file allows them, else the
    // range is dropped from the page cache after the read).
    bool uncachedReads = false;
    // Where a request that states no queue depth measures it (once per calibration and volume).
    std::shared_ptr<QueueDepthCalibration> queueDepthCalibration;
    // The device the run's read pipeline reads through (tests plant a scripted one or completion
    // orders with it); absent: the pipeline's own engine (a ring, else reader threads).
    std::function<std::unique_ptr<ReadDevice>()> readDevice;
    // What the process is priced as holding; its owner (the chat or window that runs the turns)
    // hands it in, so every price of its turns reads one figure. A runner made without one has its own.
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();
};

}  // namespace corvane
