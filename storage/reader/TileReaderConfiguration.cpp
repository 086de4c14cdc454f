/*
 * Checks the bounds in order and throws on the first one broken, so a configuration with both
 * values at 0 reports only queueDepth.
 */
#include "storage/reader/TileReaderConfiguration.hpp"

#include <string>

#include "storage/pool/PagerError.hpp"

namespace corvane {

void TileReaderConfiguration::validate() const {
    if (queueDepth < 1 || queueDepth > maximumQueueDepth) {
        throw PagerError(PagerError::Configuration{"queueDepth " + std::to_string(queueDepth) + " is outside 1...8"});
    }
    if (readAhead < 1) throw PagerError(PagerError::Configuration{"readAhead must be at least 1"});
}

}  // namespace corvane
