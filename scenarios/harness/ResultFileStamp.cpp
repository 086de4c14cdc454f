/*
 * Turns a time into a file-name stamp in whole seconds; the Unix epoch gives "19700101-000000".
 */
#include <ctime>

#include "scenarios/harness/HarnessScenario.hpp"

namespace corvane {

std::string resultFileStamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // gmtime_r fills the local utc, so concurrent calls share no buffer.
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

std::string resultFileStamp() { return resultFileStamp(std::chrono::system_clock::now()); }

}  // namespace corvane
