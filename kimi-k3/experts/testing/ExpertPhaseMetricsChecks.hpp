// The consistency checks tests make of an expert phase account a backend or a report wrote: that
// its time split explains the phase, that its bytes balance, and that its layer splits add up.
#pragma once

#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"

namespace corvane {

// False when the timing overflowed; else the split leaves at most a microsecond unexplained.
bool timingIsConsistent(const ExpertPhaseMetrics& metrics);
// False when the bytes overflowed; else requested == read.
bool byteAccountingBalances(const ExpertPhaseMetrics& metrics);
// False when the bytes overflowed; else the splits add up to the totals.
bool perLayerMatchesTotals(const ExpertPhaseMetrics& metrics);

}  // namespace corvane
