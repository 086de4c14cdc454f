// Why a scanned storage location lists no model copy Corvane can run, in the words the Storage page
// shows beside the folder: a sample model this launch does not run, a generated checkpoint without
// its sample record (naming the family), an identity document naming a repository no catalog model
// publishes, or no identity document at all (naming the files the scan looks for).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane {

// None for a location that is not mounted or lists a recognised copy. Reads at most the folder's
// "sample-model.json" and "config.json" (and those of the folders directly inside it).
std::optional<std::string> unrecognizedLocationReason(const LocationScan& scan);

// The reason of each location of the report that has one, by location path.
std::map<std::string, std::string> unrecognizedLocationReasons(const DiscoveryReport& report);

}  // namespace corvane
