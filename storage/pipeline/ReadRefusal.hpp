// A read its file's check refused, told apart from other failures. A refusal is final (every later
// read of the file fails with it), so a read submitted ahead of its use, a pass early say, reports
// it at once to its submitter rather than to whoever waits for it later.
#pragma once

#include <vector>

#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// Throws the ReadPipelineError (FileRefused) of the first ticket whose file the pipeline refused
// when it was submitted; returns when there is none. Waits for nothing: a ticket still queued or at
// the device, or one that failed otherwise, is left to its waiter.
void throwFileRefusal(const std::vector<ReadTicket>& tickets);

}  // namespace corvane
