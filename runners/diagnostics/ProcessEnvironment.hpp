// The process's environment as a map of names to values, for the diagnostic switches a run reads
// once (tests hand the switches a map of their own instead).
#pragma once

#include <map>
#include <string>

namespace corvane {

// Every "NAME=value" entry of the environment; an entry without "=" is passed over.
std::map<std::string, std::string> processEnvironment();

}  // namespace corvane
