// The read pipeline's live threads, for tests that check none is left after a shutdown.
#pragma once

#include "platform/concurrency/ThreadRegistry.hpp"

namespace corvane::testing {

// Threads whose label starts "corvane.read." (the ring's reaper and the reader threads).
inline int readPipelineThreadCount() {
    int count = 0;
    for (const ThreadRecord& record : ThreadRegistry::shared().snapshot()) {
        if (record.label.rfind("corvane.read.", 0) == 0) ++count;
    }
    return count;
}

}  // namespace corvane::testing
