// Test support: a read of a pipeline held by work still queued on a stream, as a layer's weights
// hold their reads until the products queued over them have run, for the tests that a failed pass
// returns only once such work has let go of its reads.
#pragma once

#include <chrono>
#include <thread>

#include "storage/pipeline/ReadPipeline.hpp"
#include "tensor/core/Scheduler.hpp"

namespace corvane::testing_support {

// Reads one byte of the pipeline's first file and queues on `stream` work that holds the read for
// `hold` and then lets it go.
inline void holdAReadOnQueuedWork(ReadPipeline& pipeline, const tensor::Stream& stream,
                                  std::chrono::milliseconds hold = std::chrono::milliseconds(300)) {
    ReadTicket held = pipeline.submit(ReadRequest{ReadFileId{0}, 0, 1, 0, ReadKind::dense, false});
    (void)held.wait();
    tensor::detail::Scheduler::instance().submit(stream, [held, hold]() mutable {
        std::this_thread::sleep_for(hold);
        held.reset();
    });
}

}  // namespace corvane::testing_support
