/*
 * Switches deliveries off, cancels the stream, then joins unless on the consumer's own thread.
 */
#include "run-control/controller/RunConsumerTask.hpp"

namespace corvane {

RunConsumerTask::~RunConsumerTask() { cancel(); }

void RunConsumerTask::cancel() {
    delivering_->store(false);
    token_.cancel();
    if (thread_.joinable() && !thread_.isCurrent()) thread_.join();
}

}  // namespace corvane
