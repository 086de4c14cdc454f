// Reading stored traces for token ids, line by line in bounded memory: the inspection that classes
// a trace, the rewrite that replaces undeclared ids by their digests, and the looser scan of a
// trace that does not inspect. The descriptor forms read an already opened trace.
#pragma once

#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane {

TraceTokenIDState inspectTraceDescriptor(int descriptor);
bool scanTraceDescriptorForUndeclaredTokenIDs(int descriptor);

}  // namespace corvane
