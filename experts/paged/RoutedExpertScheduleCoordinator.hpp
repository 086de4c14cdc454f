// Plans reads of later layers across paged routed-expert backends; a backend calls it at the end
// of prefetch with the layer being prepared.
#pragma once

#include <cstdint>

namespace corvane {

class RoutedExpertScheduleCoordinator {
public:
    virtual ~RoutedExpertScheduleCoordinator() = default;
    // Drops planned reads for this layer and earlier ones and may issue reads for later layers.
    // A coordinator that drops reads it scheduled through a backend calls its abandonScheduled.
    virtual void advanceAhead(std::int64_t layer) = 0;
};

}  // namespace corvane
