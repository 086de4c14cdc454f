// The failure category a halted run's reply message keeps: what the user is advised to do about it.
#pragma once

#include "conversations/documents/Message.hpp"
#include "run-control/snapshot/RunSnapshotValues.hpp"

namespace corvane {

// Retry once the storage returns (an unavailable volume, a refused scope), verify the model files
// (a short read), review the model (storage refusals, an artifact or runner that is not ready),
// adjust the chat's settings (budget, knobs, prompt, token count, pin plan), informational (budget
// and thermal), stopped (a cancellation), otherwise unknown. Never interrupted.
MessageFailure messageFailure(const RunFault::Kind& kind);

}  // namespace corvane
