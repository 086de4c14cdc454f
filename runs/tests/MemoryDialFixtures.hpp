// Small censuses, floors and plans shared by the memory-dial tests.
#pragma once

#include <cstdint>
#include <optional>

#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/MemoryDialPlanner.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane::testing_fixtures {

// Three layers of 6, 4 and 5 stored bytes (twice that resident), globals 3 stored and read,
// 2 routed experts of 2 bytes per token in 3 MoE layers, 1 unattributed byte per token.
inline ArtifactCensus smallCensus() { return ArtifactCensus({6, 4, 5}, {12, 8, 10}, 3, 3, 2, 8, 2, 3, 19); }

// Total 27.
inline WorkingSetFloor smallFloor() { return WorkingSetFloor(12, 10, 5); }

// Layer 0 pinned; layer 1 inline behind a refused pair; layer 2 staged; calibrated; a next pin.
inline PinPlan soundPlan() {
    return MemoryDialPlanner::plan(34, smallCensus(), smallFloor(), ReadAheadOption::depthOne,
                                   ExpertHotSetOption::none(), LinkCalibration::usb4Rig(), 4);
}

}  // namespace corvane::testing_fixtures
