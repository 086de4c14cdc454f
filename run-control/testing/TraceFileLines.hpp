// The lines of a trace file as JSON objects, for tests that check what a run wrote.
#pragma once

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/json/BoundedJSONParse.hpp"
#include "run-control/traces/TraceLineReader.hpp"

namespace corvane::testing_support {

// Every non-empty line of the trace at `path`, parsed; empty when the file cannot be opened.
inline std::vector<nlohmann::json> traceFileLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return lines;
    TraceLineReader reader(descriptor);
    std::string line;
    while (reader.next(line) == TraceLineReader::Result::line) lines.push_back(parseBoundedJSON<nlohmann::json>(line));
    ::close(descriptor);
    return lines;
}

}  // namespace corvane::testing_support
